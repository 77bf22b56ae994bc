/*
 * Builds odd requests by editing JSON text. The sample is parsed once and its members are kept as
 * pairs of name and value text; each variant swaps or drops one pair and joins the rest again. The
 * large, deep and extreme values are spliced in as text and never pass through the reader or
 * writer here, so it is the receiver of a request that first parses them.
 */
#include "OddRequests.h"

#include "JsonText.h"

#include <qir/plugin.h>

#include <cstring>
#include <utility>

namespace qirplugin {

namespace {

// Members of an object as JSON texts of name and value, in order.
typedef std::vector<std::pair<std::string, std::string>> Members;

// Members per object that get variants of their own; a sample with more is
// checked on these.
const size_t kMaxMembers = 16;
// Nesting below "params" that stays within the reader's default depth bound.
const int kDeepNesting = 900;
// The whole params gets the larger string, each member the smaller one. The variants are all in
// memory together, so 16 members add about 16 MiB to these 4 MiB.
const size_t kLargeString = 4u * 1024u * 1024u;
const size_t kLargeMember = 1024u * 1024u;

// Names go through the writer too, so they come out quoted and escaped and can be joined as they
// are. This is why later comparisons use "\"params\"" with its quotes. On failure, out may already
// hold the members before the failing one.
bool membersOf(struct soap* ctx, const value& object, Members& out) {
    for (value::const_iterator it = object.begin(); it != object.end(); ++it) {
        std::string name;
        std::string text;
        if (!writeJson(ctx, value(ctx, it.name()), name) || !writeJson(ctx, *it, text)) {
            return false;
        }
        out.emplace_back(name, text);
    }
    return true;
}

std::string objectText(const Members& members) {
    std::string text = "{";
    for (const auto& m : members) {
        // The text is longer than the opening brace once a member has been added, so the first one
        // gets no comma and an empty list gives "{}".
        if (text.size() > 1) {
            text += ',';
        }
        text += m.first + ":" + m.second;
    }
    return text + "}";
}

// members with the one named name replaced by valueText (appended when it is
// missing) or, with a null valueText, left out.
Members with(const Members& members, const std::string& name, const char* valueText) {
    Members out;
    bool found = false;
    for (const auto& m : members) {
        if (m.first != name) {
            out.push_back(m);
        } else if (!found && valueText != nullptr) {
            out.emplace_back(m.first, valueText);
            found = true;
        } else {
            // Reached by a member to be left out and by a repeated name after its first
            // replacement, so a replaced name occurs once in the result.
            found = true;
        }
    }
    if (!found && valueText != nullptr) {
        out.emplace_back(name, valueText);
    }
    return out;
}

// depth levels of open ... close around centre.
std::string nested(const std::string& open, const std::string& centre, const std::string& close,
                   int depth) {
    // With "[" and "]", an empty centre and depth 3 this gives "[[[]]]".
    std::string text;
    text.reserve((open.size() + close.size()) * static_cast<size_t>(depth) + centre.size());
    for (int i = 0; i < depth; ++i) {
        text += open;
    }
    text += centre;
    for (int i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

// Used for labels; escapes inside the name stay as written.
std::string plainName(const std::string& jsonName) {
    return jsonName.size() >= 2 ? jsonName.substr(1, jsonName.size() - 2) : jsonName;
}

}  // namespace

std::vector<OddRequests::Request> OddRequests::from(const std::string& sample) {
    std::vector<Request> out;
    ScopedSoap ctx;
    value request(ctx.get());
    Members top;
    if (!readJson(ctx.get(), sample, request) || !request.is_struct() ||
        !membersOf(ctx.get(), request, top)) {
        return out;
    }
    const std::string params = "\"params\"";
    const std::string largeString = "\"" + std::string(kLargeString, 'x') + "\"";
    const std::string largeMember = "\"" + std::string(kLargeMember, 'x') + "\"";
    // Integers at both ends of the signed 64-bit range, one above it that still fits unsigned,
    // then the largest and smallest doubles and a negative zero.
    const std::string limits =
        "{\"max\":9223372036854775807,\"min\":-9223372036854775808,"
        "\"above\":18446744073709551615,\"dmax\":1.7976931348623157e308,"
        "\"dmin\":-1.7976931348623157e308,\"tiny\":5e-324,\"zero\":-0.0}";
    const std::pair<const char*, std::string> shapes[] = {
        {"params: null", "null"},
        {"params: a string", "\"text\""},
        {"params: an empty string", "\"\""},
        {"params: an array", "[1,\"two\",null,{\"three\":3},[]]"},
        {"params: a number", "0"},
        {"params: true", "true"},
        {"params: an empty object", "{}"},
        {"params: arrays nested 900 deep", nested("[", "", "]", kDeepNesting)},
        {"params: objects nested 900 deep", nested("{\"a\":", "1", "}", kDeepNesting)},
        {"params: a 4 MiB string", largeString},
        {"params: numbers at the limits", limits},
    };
    out.push_back({"without params", objectText(with(top, params, nullptr))});
    for (const auto& shape : shapes) {
        out.push_back({shape.first, objectText(with(top, params, shape.second.c_str()))});
    }

    // Each member of the sample's params missing or of another type.
    const value& sampleParams = request["params"];
    Members inner;
    // Params that are missing or no object get no member variants; the variants above still apply.
    if (sampleParams.is_struct() && membersOf(ctx.get(), sampleParams, inner)) {
        const char* const replacements[][2] = {
            {"null", "null"},
            {"an object", "{}"},
            {"the largest integer", "9223372036854775807"},
            {"the smallest integer", "-9223372036854775808"},
            {"the largest double", "1.7976931348623157e308"},
        };
        // The edit is made in the params text first, which then replaces params in the whole
        // request. For {"funcname":"f","params":{"n":3}}, leaving out n gives
        // {"funcname":"f","params":{}}. Each member yields seven variants: one without it, five
        // replacements and the long string.
        for (size_t i = 0; i < inner.size() && i < kMaxMembers; ++i) {
            const std::string& name = inner[i].first;
            const std::string label = "params." + plainName(name);
            out.push_back(
                {"without " + label,
                 objectText(with(top, params, objectText(with(inner, name, nullptr)).c_str()))});
            for (const auto& r : replacements) {
                out.push_back(
                    {label + ": " + r[0],
                     objectText(with(top, params, objectText(with(inner, name, r[1])).c_str()))});
            }
            out.push_back(
                {label + ": a 1 MiB string",
                 objectText(with(top, params,
                                 objectText(with(inner, name, largeMember.c_str())).c_str()))});
        }
    }
    // Each other top-level member missing or null.
    for (size_t i = 0; i < top.size() && i < kMaxMembers; ++i) {
        const std::string& name = top[i].first;
        // Every variant keeps the sample's funcname, and params was covered above. Both still
        // count towards kMaxMembers when they are among the first 16.
        if (name == "\"funcname\"" || name == params) {
            continue;
        }
        out.push_back({"without " + plainName(name), objectText(with(top, name, nullptr))});
        out.push_back({plainName(name) + ": null", objectText(with(top, name, "null"))});
    }
    return out;
}

}  // namespace qirplugin
