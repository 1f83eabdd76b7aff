/*
 * Tests OrderedDictionary, a map that keeps its keys in order. setObject takes the value first and
 * the key second. A new key goes last, while overwriting a key keeps its place. insertObject puts
 * a key at an index, moving the key there if it already exists.
 */
#include "upnp/OrderedDictionary.h"

#include <gtest/gtest.h>

namespace {

using Dictionary = upnp::OrderedDictionary<std::string, std::string>;
using Keys = std::vector<std::string>;

TEST(OrderedDictionary, KeysKeepTheirFirstInsertionPlace) {
    Dictionary d;
    d.setObject("1", "b");
    d.setObject("2", "a");
    d.setObject("3", "b");
    EXPECT_EQ(d.keyEnumerator(), (Keys{"b", "a"}));
    EXPECT_EQ(*d.objectForKey("b"), "3");
    EXPECT_EQ(d.count(), 2u);

    d.removeObjectForKey("b");
    EXPECT_EQ(d.objectForKey("b"), nullptr);
    d.setObject("4", "b");
    EXPECT_EQ(d.keyEnumerator(), (Keys{"a", "b"})) << "removed and set again goes last";

    // insertObject(value, key, index) moves b from last to index 0. Index 2 equals the count, so c
    // is appended, while index 5 is past the end and throws.
    d.insertObject("5", "b", 0);
    EXPECT_EQ(d.keyEnumerator(), (Keys{"b", "a"})) << "an existing key moves, listed once";
    EXPECT_EQ(*d.objectForKey("b"), "5");
    d.insertObject("6", "c", 2);
    EXPECT_EQ(d.reverseKeyEnumerator(), (Keys{"c", "a", "b"}));
    EXPECT_EQ(d.keyAtIndex(1), "a");
    EXPECT_THROW(d.keyAtIndex(3), std::out_of_range);
    EXPECT_THROW(d.insertObject("7", "d", 5), std::out_of_range);
    d.removeObjectForKey("missing");
    EXPECT_EQ(d.count(), 3u);
}

TEST(OrderedDictionary, CreationFromListsFollowsTheKeyList) {
    const auto d = Dictionary::dictionaryWithObjects({"v3", "v1", "v2"}, {"z", "x", "y"});
    EXPECT_EQ(d.keyEnumerator(), (Keys{"z", "x", "y"}));
    auto copy = d.copy();
    copy.setObject("new", "w");
    EXPECT_EQ(d.count(), 3u) << "the copy is independent";
    EXPECT_THROW(Dictionary::dictionaryWithObjects({"a"}, {"x", "y"}), std::invalid_argument);
}

TEST(OrderedDictionary, Description) {
    EXPECT_EQ(Dictionary().descriptionWithLocale(nullptr, 1), "    {\n    }\n");
    const Dictionary d{{"b", "2"}, {"a", "1"}};
    // Each entry is printed as key = value; in insertion order. The braces are indented four
    // spaces per level and the entries one level deeper.
    EXPECT_EQ(d.descriptionWithLocale(nullptr, 0), "{\n    b = 2;\n    a = 1;\n}\n");

    // A nested dictionary is described at the same level, not one deeper.
    upnp::OrderedDictionary<std::string, Dictionary> outer;
    outer.setObject(Dictionary{{"k", "v"}}, "inner");
    EXPECT_EQ(outer.descriptionWithLocale(nullptr, 1),
              "    {\n        inner =     {\n        k = v;\n    }\n;\n    }\n");
}

}  // namespace
