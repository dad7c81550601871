#include "json.h"

namespace relay {

namespace {

// The colon after the key `name`: the strings of the text are walked one by one (escapes
// included), so a value that equals the name, or a quote inside another string, is never
// taken for the key, which would hand back another header's value.
size_t colonAfterKey(std::string_view json, std::string_view name) {
    size_t quote = json.find('"');
    while (quote != std::string_view::npos) {
        size_t end = quote + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        if (end >= json.size()) return std::string_view::npos;
        size_t after = json.find_first_not_of(" \t", end + 1);
        bool isKey = after != std::string_view::npos && json[after] == ':';
        if (isKey && json.substr(quote + 1, end - quote - 1) == name) return after;
        quote = json.find('"', end + 1);
    }
    return std::string_view::npos;
}

}  // namespace

std::string jsonStringValue(std::string_view json, std::string_view name) {
    size_t colon = colonAfterKey(json, name);
    if (colon == std::string_view::npos) return {};
    size_t open = json.find('"', colon + 1);
    if (open == std::string_view::npos) return {};

    std::string value;
    for (size_t i = open + 1; i < json.size(); ++i) {
        char c = json[i];
        if (c == '"') return value;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        if (i + 1 >= json.size()) {
            value.push_back(c);
            continue;
        }
        char escaped = json[++i];
        switch (escaped) {
            case 'u':
                // \uXXXX is dropped whole; the headers that matter are plain ASCII.
                i += 4;
                break;
            case 'n':
            case 'r':
            case 't':
                value.push_back(' ');
                break;
            default:
                value.push_back(escaped);
                break;
        }
    }
    return {};
}

}  // namespace relay
