/*
 * Checks jsonStringValue, which takes a flat JSON object and a key and returns that key's string
 * value. The table pins down that every failure gives an empty string rather than an error: a
 * missing key, a missing colon, a number value or an unterminated string.
 */
#include <gtest/gtest.h>

#include "json.h"

namespace relay {
namespace {

TEST(JsonStringValue, ReadsFlatStringValues) {
    const char* headers =
        R"j({"User-Agent": "Mozilla/5.0 (X11)", "Accept": "text/html", "Referer": "https://r.test/"})j";
    struct {
        const char* json;
        const char* name;
        const char* value;
    } cases[] = {
        {headers, "User-Agent", "Mozilla/5.0 (X11)"},
        {headers, "Referer", "https://r.test/"},
        {headers, "Origin", ""},
        {R"({"a":"x\"y"})", "a", "x\"y"},
        {R"({"a":"one\ntwo\rthree\tfour"})", "a", "one two three four"},
        {R"({"a":"caf\u00e9!"})", "a", "caf!"},
        {R"({"a":"back\\slash\/"})", "a", "back\\slash/"},
        {R"({"a":"unterminated)", "a", ""},
        {R"({"a" 1})", "a", ""},
        {R"({"a": 5})", "a", ""},
        {R"({"a":""})", "a", ""},
        {R"({"xa":"no","a":"yes"})", "a", "yes"},
        {"{\"a\":\"ends in \\", "a", ""},
        {R"({"Accept": "Referer", "Origin": "o", "Referer": "r"})", "Referer", "r"},
        {R"({"Accept": "Referer", "Origin": "o"})", "Referer", ""},
        {R"({"a": "x\"b", "b": "y"})", "b", "y"},
        {R"({"a" : "spaced"})", "a", "spaced"},
        {R"({"k\"a": "v", "a": "w"})", "a", "w"},
        {R"({"q\"": "v", "": "empty"})", "", "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(jsonStringValue(c.json, c.name), c.value);
    }
}

}  // namespace
}  // namespace relay
