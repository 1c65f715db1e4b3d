/* The dictionary type of the facade: a JSON object (json-c) with string
 * keys and string, integer, floating, boolean or dictionary values. Copies
 * share one object (like the platform's immutable dictionaries passed
 * around); `copy` makes an independent one. Not for concurrent writers. */
#ifndef ZRVK_DICTIONARY_H
#define ZRVK_DICTIONARY_H

#include <cstdint>
#include <string>

struct json_object;

class ZRVKDictionary {
public:
    ZRVKDictionary();
    ~ZRVKDictionary();
    ZRVKDictionary(const ZRVKDictionary& other);
    ZRVKDictionary& operator=(const ZRVKDictionary& other);

    /* Parses a JSON object (blanks around it allowed); false, and the
     * dictionary left as it was, for anything else. */
    bool parse(const std::string& json);
    ZRVKDictionary copy() const;

    void setString(const std::string& key, const std::string& value);
    void setInt(const std::string& key, int64_t value);
    void setDouble(const std::string& key, double value);
    void setBool(const std::string& key, bool value);
    void setDictionary(const std::string& key, const ZRVKDictionary& value);
    void remove(const std::string& key);

    bool has(const std::string& key) const;
    size_t count() const;
    /* Typed reads: false when the key is absent or of another type. */
    bool getString(const std::string& key, std::string* value) const;
    bool getInt(const std::string& key, int64_t* value) const;
    bool getDouble(const std::string& key, double* value) const;
    bool getBool(const std::string& key, bool* value) const;
    bool getDictionary(const std::string& key, ZRVKDictionary* value) const;

    /* Compact JSON text. */
    std::string toJSONString() const;
    /* The underlying object (owned by the dictionary). */
    json_object* object() const { return m_object; }

private:
    json_object* m_object;
};

#endif
