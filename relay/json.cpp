#include "json.h"

namespace relay {

std::string jsonStringValue(std::string_view json, std::string_view name) {
    std::string quotedName;
    quotedName.reserve(name.size() + 2);
    quotedName.push_back('"');
    quotedName.append(name);
    quotedName.push_back('"');
    size_t at = json.find(quotedName);
    if (at == std::string_view::npos) return {};
    size_t colon = json.find(':', at + quotedName.size());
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
