#pragma once
// A dictionary that enumerates its keys in the order they were first
// inserted. SOAP in-arguments travel in one, so that a request lists them in
// the order the service description declares (UPnP Device Architecture 1.1,
// section 3.2.1: arguments in the order of the action's argument list).
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace upnp {

template <typename Key, typename Value>
class OrderedDictionary {
public:
    OrderedDictionary() = default;
    explicit OrderedDictionary(std::size_t capacity) {
        dictionary.reserve(capacity);
        array.reserve(capacity);
    }
    OrderedDictionary(std::initializer_list<std::pair<Key, Value>> entries) {
        for (const auto& [key, value] : entries) setObject(value, key);
    }

    // Pairs objects[i] with keys[i], inserted in list order. The lists must
    // be of the same length.
    static OrderedDictionary dictionaryWithObjects(std::vector<Value> objects, std::vector<Key> keys) {
        if (objects.size() != keys.size())
            throw std::invalid_argument("OrderedDictionary: objects and keys differ in number");
        OrderedDictionary result(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) result.setObject(std::move(objects[i]), std::move(keys[i]));
        return result;
    }

    OrderedDictionary copy() const { return *this; }

    // A new key goes last; replacing the value of a present key keeps its place.
    void setObject(Value value, Key key) {
        auto found = dictionary.find(key);
        if (found != dictionary.end()) {
            found->second = std::move(value);
            return;
        }
        array.push_back(key);
        dictionary.emplace(std::move(key), std::move(value));
    }

    void removeObjectForKey(const Key& key) {
        if (dictionary.erase(key) == 0) return;
        for (auto it = array.begin(); it != array.end(); ++it) {
            if (*it == key) {
                array.erase(it);
                break;
            }
        }
    }

    std::size_t count() const { return dictionary.size(); }

    // Null when the key is absent.
    const Value* objectForKey(const Key& key) const {
        auto found = dictionary.find(key);
        return found == dictionary.end() ? nullptr : &found->second;
    }
    Value* objectForKey(const Key& key) {
        auto found = dictionary.find(key);
        return found == dictionary.end() ? nullptr : &found->second;
    }

    // The keys in insertion order.
    const std::vector<Key>& keyEnumerator() const { return array; }
    std::vector<Key> reverseKeyEnumerator() const { return std::vector<Key>(array.rbegin(), array.rend()); }

    // A present key is moved to the index. The index must not exceed the
    // count (after the removal of a present key).
    void insertObject(Value value, Key key, std::size_t index) {
        removeObjectForKey(key);
        if (index > array.size()) throw std::out_of_range("OrderedDictionary: insertion index beyond the end");
        array.insert(array.begin() + static_cast<std::ptrdiff_t>(index), key);
        dictionary.emplace(std::move(key), std::move(value));
    }

    // The index must be below count().
    const Key& keyAtIndex(std::size_t index) const { return array.at(index); }

    // "{", one "key = value;" line per entry in insertion order, "}", each
    // line indented by four spaces per level (entries by one more).
    std::string descriptionWithLocale(const void* locale, unsigned level) const {
        std::string indent;
        for (unsigned i = 0; i < level; ++i) indent += "    ";
        std::string text = indent + "{\n";
        for (const auto& key : array)
            text += indent + "    " + DescriptionForObject(key, locale, level) + " = " +
                    DescriptionForObject(dictionary.at(key), locale, level) + ";\n";
        text += indent + "}\n";
        return text;
    }
    std::string description() const { return descriptionWithLocale(nullptr, 0); }

    bool operator==(const OrderedDictionary& other) const {
        return array == other.array && dictionary == other.dictionary;
    }

private:
    template <typename T>
    static std::string DescriptionForObject(const T& object, const void* locale, unsigned level) {
        if constexpr (std::is_convertible_v<const T&, std::string>) {
            return std::string(object);
        } else if constexpr (requires { object.descriptionWithLocale(locale, level); }) {
            return object.descriptionWithLocale(locale, level);
        } else if constexpr (requires { object.description(); }) {
            return object.description();
        } else if constexpr (std::is_arithmetic_v<T>) {
            return std::to_string(object);
        } else {
            static_assert(!sizeof(T*), "OrderedDictionary: no description for this type");
        }
    }

    std::unordered_map<Key, Value> dictionary;
    std::vector<Key> array;
};

}  // namespace upnp
