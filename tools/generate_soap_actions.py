#!/usr/bin/env python3
"""Generates the SOAP action family classes of the control point from the
declarative table upnp/actions.table.

Usage: generate_soap_actions.py TABLE OUTPUT_DIR

Writes OUTPUT_DIR/<Family>.h and .cpp for every family, and
OUTPUT_DIR/SoapActionFamilies.h/.cpp with the list of families and the
factory. Fails (exit 1, message on standard error) when the table is malformed
or when a family's actions do not add up to the count on its "family" line,
so the build stops instead of shipping a family that disagrees with its table.
"""
import os
import re
import sys

EXPECTED_FAMILIES = 26
NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
CXX_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "return", "short", "signed", "sizeof", "static", "struct",
    "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}


class TableError(Exception):
    pass


def parse(path):
    families = []
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{number}"
            words = line.split()
            if words[0] == "family":
                if len(words) not in (4, 5) or (len(words) == 5 and words[4] != "factory"):
                    raise TableError(f"{where}: expected 'family <class> <service type> <count> [factory]'")
                name, urn, count = words[1], words[2], words[3]
                if not NAME.match(name) or not name.startswith("SoapActions"):
                    raise TableError(f"{where}: bad family class name {name!r}")
                if not urn.startswith("urn:") or not count.isdigit():
                    raise TableError(f"{where}: bad service type or count")
                families.append({"name": name, "urn": urn, "count": int(count),
                                 "factory": len(words) == 5, "actions": [], "where": where})
                continue
            if not families:
                raise TableError(f"{where}: action before the first family")
            families[-1]["actions"].append(parse_action(words, where))
    return families


def parse_action(words, where):
    name = words[0]
    if not NAME.match(name):
        raise TableError(f"{where}: bad action name {name!r}")
    inputs, outputs, target = [], [], None
    target = inputs
    for word in words[1:]:
        if word == "->":
            if target is outputs:
                raise TableError(f"{where}: two '->' in one action")
            target = outputs
            continue
        argument, default = word, None
        if "=" in word:
            if target is outputs:
                raise TableError(f"{where}: an output cannot have a default ({word})")
            argument, default = word.split("=", 1)
        if not NAME.match(argument):
            raise TableError(f"{where}: bad argument name {argument!r}")
        target.append((argument, default))
    names = [a for a, _ in inputs] + [a for a, _ in outputs]
    if len(set(a for a, _ in inputs)) != len(inputs) or len(set(a for a, _ in outputs)) != len(outputs):
        raise TableError(f"{where}: an argument is listed twice in {name}")
    return {"name": name, "inputs": inputs, "outputs": [a for a, _ in outputs], "where": where,
            "arguments": names}


def check(families):
    seen_families, seen_urns = set(), set()
    for family in families:
        if family["name"] in seen_families or family["urn"] in seen_urns:
            raise TableError(f"{family['where']}: family or service type listed twice")
        seen_families.add(family["name"])
        seen_urns.add(family["urn"])
        actions = [a["name"] for a in family["actions"]]
        if len(actions) != family["count"]:
            raise TableError(f"{family['where']}: {family['name']} declares {family['count']} actions "
                             f"but lists {len(actions)}")
        if len(set(actions)) != len(actions):
            raise TableError(f"{family['where']}: {family['name']} lists an action twice")
    if len(families) != EXPECTED_FAMILIES:
        raise TableError(f"expected {EXPECTED_FAMILIES} families, the table has {len(families)}")


def method_name(action):
    """The action name alone, or the name, "With" and the first argument;
    outputs carry the prefix "Out"."""
    if action["inputs"]:
        return action["name"] + "With" + action["inputs"][0][0]
    if action["outputs"]:
        return action["name"] + "WithOut" + action["outputs"][0]
    return action["name"]


def cxx_name(name):
    return name + "_" if name in CXX_KEYWORDS else name


def signature(action, qualified=None):
    parameters = []
    for argument, default in action["inputs"]:
        kind = "const std::optional<SoapArgument>&" if default is not None else "const SoapArgument&"
        parameters.append(f"{kind} {cxx_name(argument)}")
    for argument in action["outputs"]:
        parameters.append(f"std::string& Out{argument}")
    name = f"{qualified}::{method_name(action)}" if qualified else method_name(action)
    return f"std::int64_t {name}({', '.join(parameters)})"


def body(action):
    inputs = []
    for argument, default in action["inputs"]:
        value = cxx_name(argument)
        if default is not None:
            value = f'{value}.value_or(SoapArgument("{default}"))'
        inputs.append(f'{{"{argument}", {value}}}')
    outputs = [f'{{"{argument}", &Out{argument}}}' for argument in action["outputs"]]
    return f'return callAction("{action["name"]}", {{{", ".join(inputs)}}}, {{{", ".join(outputs)}}});'


HEADER = """#pragma once
// Generated from upnp/actions.table by tools/generate_soap_actions.py; do not edit.
// Actions of the service type "{urn}".
#include <cstdint>
#include <optional>
#include <string>

#include "upnp/SoapAction.h"

namespace upnp {{

class {name} : public SoapAction {{
public:
    using SoapAction::SoapAction;
    static constexpr const char* kServiceType = "{urn}";
    static constexpr int kActionCount = {count};

{methods}
}};

}}  // namespace upnp
"""

SOURCE = """// Generated from upnp/actions.table by tools/generate_soap_actions.py; do not edit.
#include "upnp/{name}.h"

namespace upnp {{

{definitions}
}}  // namespace upnp
"""

LIST_HEADER = """#pragma once
// Generated from upnp/actions.table by tools/generate_soap_actions.py; do not edit.
#include <array>
#include <memory>
#include <string>

namespace upnp {{

class SoapAction;

struct SoapActionFamilyInfo {{
    const char* name;
    const char* serviceType;
    int actionCount;
    bool madeByFactory;
}};

// Every family, in the order of the table.
extern const std::array<SoapActionFamilyInfo, {count}> kSoapActionFamilies;

// The family object for a service type that the factory serves (exact,
// case-sensitive match), made with the given resolved URLs; null otherwise.
std::shared_ptr<SoapAction> MakeSoapActionFamily(const std::string& serviceType, const std::string& actionURL,
                                                 const std::string& eventURL);

}}  // namespace upnp
"""

LIST_SOURCE = """// Generated from upnp/actions.table by tools/generate_soap_actions.py; do not edit.
#include "upnp/SoapActionFamilies.h"

{includes}

namespace upnp {{

const std::array<SoapActionFamilyInfo, {count}> kSoapActionFamilies = {{{{
{infos}
}}}};

std::shared_ptr<SoapAction> MakeSoapActionFamily(const std::string& serviceType, const std::string& actionURL,
                                                 const std::string& eventURL)
{{
{factory}
    return nullptr;
}}

}}  // namespace upnp
"""


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def generate(families, out):
    os.makedirs(out, exist_ok=True)
    for family in families:
        methods = "\n".join(f"    {signature(a)};" for a in family["actions"])
        definitions = "\n".join(f"{signature(a, family['name'])} {{ {body(a)} }}" for a in family["actions"])
        write_if_changed(os.path.join(out, family["name"] + ".h"),
                         HEADER.format(urn=family["urn"], name=family["name"], count=family["count"],
                                       methods=methods))
        write_if_changed(os.path.join(out, family["name"] + ".cpp"),
                         SOURCE.format(name=family["name"], definitions=definitions + "\n"))
    includes = "\n".join(f'#include "upnp/{f["name"]}.h"' for f in families)
    infos = "\n".join(f'    {{"{f["name"]}", "{f["urn"]}", {f["count"]}, {"true" if f["factory"] else "false"}}},'
                      for f in families)
    factory = "\n".join(
        f'    if (serviceType == {f["name"]}::kServiceType)\n'
        f'        return std::make_shared<{f["name"]}>(actionURL, eventURL, serviceType);'
        for f in families if f["factory"])
    write_if_changed(os.path.join(out, "SoapActionFamilies.h"), LIST_HEADER.format(count=len(families)))
    write_if_changed(os.path.join(out, "SoapActionFamilies.cpp"),
                     LIST_SOURCE.format(includes=includes, count=len(families), infos=infos, factory=factory))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        families = parse(argv[1])
        check(families)
    except TableError as error:
        print(f"SOAP action table: {error}", file=sys.stderr)
        return 1
    generate(families, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
