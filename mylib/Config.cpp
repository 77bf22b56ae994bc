/*
 * Keeps a sectioned key=value text file in memory as a list of named regions, each with its raw
 * lines in file order, comments included. SetSource stores the path and loads the file through
 * Reload. Typed reads all go through the string GetValue and convert its text, while writes either
 * replace a line found by FindLine or append one through AddValue. Lines are parsed anew on each
 * query, so the raw text is the only state to keep right. Changes stay in memory until Save writes
 * all regions back to the same path.
 */
#include "Config.h"

#include "myBuffer.h"
#include "myFormat.h"
#include "myfunction.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <system_error>

namespace mylib {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Leading and trailing blanks and tabs removed.
std::string trim(const std::string& text) {
    // The two ends move towards each other and stop when they meet, so a text of blanks only gives
    // an empty string.
    std::string::size_type begin = 0;
    std::string::size_type end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// A text shorter than the prefix compares as unequal, so no length check is needed.
bool beginsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The leading decimal integer (optional sign, digits) as a 64-bit number;
// no digits give 0, values beyond the 64-bit range stop at its limits.
long long leadingInteger(const std::string& text) {
    std::string::size_type pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The negative side reaches one further: 9223372036854775808 against 9223372036854775807.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    unsigned long long magnitude = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const unsigned digit = static_cast<unsigned>(text[pos] - '0');
        // Tests before multiplying, so the product cannot overflow. At the positive limit, with
        // 922337203685477580 read so far, a next digit 7 gives (limit - 7) / 10 =
        // 922337203685477580 and is accepted; an 8 gives 922337203685477579 and stops at the
        // limit.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        return static_cast<long long>(magnitude);
    }
    // The magnitude of the lowest value does not fit in long long, so 1 is taken off before the
    // negation and again after it.
    return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
}

// The leading decimal floating-point number, independent of the C locale; none gives 0.
double leadingDouble(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars does not accept a leading plus, so it is skipped here. "+-5" must then be
    // refused, or it would be read as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return 0.0;
        }
    }
    double result = 0.0;
    // Stops at the first character that does not belong to the number, so "2.5s" gives 2.5.
    const std::from_chars_result parsed = std::from_chars(first, last, result);
    if (parsed.ec == std::errc::invalid_argument) {
        return 0.0;
    }
    if (parsed.ec == std::errc::result_out_of_range) {
        // Beyond the double range: infinity or zero, as the C library gives it.
        result = std::strtod(std::string(first, parsed.ptr).c_str(), nullptr);
    }
    return result;
}

// The lines the store writes. They are built piece by piece, so that a "%" in
// a key, value or comment is written as it stands and never taken for a
// specifier; the value's text is the substitution's own conversion.
std::string stringLine(const std::string& key, const std::string& value) {
    // The value goes in as it is, without escaping. GetValue copes with inner quotes by cutting at
    // the last quote of the line.
    return key + "=\"" + value + "\"";
}
std::string stringLine(const std::string& key, const std::string& value,
                       const std::string& comment) {
    return stringLine(key, value) + "\t\t//" + comment;
}
std::string plainLine(const std::string& key, const std::string& valueText) {
    return key + "=" + valueText;
}
std::string plainLine(const std::string& key, const std::string& valueText,
                      const std::string& comment) {
    return plainLine(key, valueText) + "      //" + comment;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}
std::string intText(int value) {
    return mylib::format("%d", value);
}
std::string ulongText(unsigned long value) {
    return mylib::format("%ld", value);
}
std::string doubleText(double value) {
    return mylib::format("%lf", value);
}

}  // namespace

// Blanks before the marker are allowed. The markers come from Config::s_spe, the same list that
// GetValue and Prase use to cut trailing comments.
bool isCommentlLine(std::string line) {
    const std::string text = trim(line);
    for (const char* marker : Config::s_spe) {
        if (beginsWith(text, marker)) {
            return true;
        }
    }
    return false;
}

Config::Config() = default;

// The path is kept even if loading fails, so a later Save writes to it; that allows starting with
// a file that does not exist yet.
bool Config::SetSource(std::string path) {
    source = std::move(path);
    return Reload();
}

bool Config::Reload() {
    std::string content;
    try {
        // A failed read or an empty file returns false before regions is touched, so the values
        // already held stay.
        content = mylib::read<mylib::binary>(source).str();
    } catch (const mylib::Exception&) {
        return false;
    }
    if (content.empty()) {
        return false;
    }
    // Carriage returns are dropped wherever they stand, so files with CRLF line ends parse like
    // those with LF.
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    const std::vector<std::string> lines = mylib::split(content, "\n", true);

    std::vector<std::string>::size_type i = 0;
    while (i < lines.size()) {
        const std::string header = trim(lines[i]);
        ++i;
        // Lines before the first header belong to no region and are not kept, so Save does not
        // write them.
        if (header.empty() || header[0] != '[') {
            continue;
        }
        Region region;
        // Drops the first and last characters: "[net]" has 5, and substr(1, 3) gives "net". The
        // size test covers a lone "[", for which size - 2 would wrap round.
        region.first = header.size() >= 2 ? header.substr(1, header.size() - 2) : std::string();
        // Collects raw lines, comments too, up to a line with "[" in its first column. That line
        // is left unconsumed for the outer loop to take as a header.
        while (i < lines.size() && (lines[i].empty() || lines[i][0] != '[')) {
            region.second.push_back(lines[i]);
            ++i;
        }
        regions.push_back(std::move(region));
    }
    return true;
}

// Returns the first non-empty value. A key with an empty value counts as missing, so the search
// goes on through later lines and later regions of the same name before the default is used.
std::string Config::GetValue(std::string region, std::string key, std::string defaultValue) {
    for (const Region& r : regions) {
        if (r.first != region) {
            continue;
        }
        for (const std::string& line : r.second) {
            if (isCommentlLine(line)) {
                continue;
            }
            // The key must start in the first column. The test for "=" below then rules out longer
            // keys: looking for "port" in "portal=1" leaves "al=1", which is skipped.
            if (line.find(key) != 0) {
                continue;
            }
            std::string text = trim(line.substr(key.size()));
            if (text.empty() || text[0] != '=') {
                continue;
            }
            text = trim(text.substr(1));
            const std::string::size_type lastQuote = text.rfind('"');
            // A quoted value runs to the last quote, so comment markers inside it survive: for "a
            // b" followed by a comment without quotes, lastQuote is 4 and substr(1, 3) gives a b.
            // A single quote does not count as quoting.
            if (!text.empty() && text[0] == '"' && lastQuote != 0 &&
                lastQuote != std::string::npos) {
                text = text.substr(1, lastQuote - 1);
            } else {
                // Without quotes, the text is cut at the last occurrence of each marker in turn.
                for (const char* marker : s_spe) {
                    const std::string::size_type pos = text.rfind(marker);
                    if (pos != std::string::npos) {
                        text.erase(pos);
                    }
                }
            }
            text = trim(text);
            if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
                text.front() = ' ';
                text.back() = ' ';
            }
            if (!text.empty()) {
                return text;
            }
        }
    }
    return defaultValue;
}

// Needed for string literals: without this overload a const char* default would prefer the
// conversion to bool over the one to std::string. Null counts as "".
std::string Config::GetValue(std::string region, std::string key, const char* defaultValue) {
    return GetValue(std::move(region), std::move(key),
                    std::string(defaultValue ? defaultValue : ""));
}

bool Config::GetValue(std::string region, std::string key, bool defaultValue) {
    const std::string text = GetValue(std::move(region), std::move(key), std::string());
    if (text.empty()) {
        return defaultValue;
    }
    // Only these spellings mean true. Other non-empty text, "True" and "on" included, gives false
    // and not the default.
    return text == "true" || text == "TRUE" || text == "yes" || text == "YES" || text == "1";
}

int Config::GetValue(std::string region, std::string key, int defaultValue) {
    const std::string text = GetValue(std::move(region), std::move(key), std::string());
    if (text.empty()) {
        return defaultValue;
    }
    // Keeps the low 32 bits of the 64-bit number, so "4294967297" gives 1 and "4294967295" gives
    // -1.
    return static_cast<int>(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<unsigned long long>(leadingInteger(text)))));
}

// The text is read as a signed number first, so "-1" becomes the largest unsigned long.
unsigned long Config::GetValue(std::string region, std::string key, unsigned long defaultValue) {
    const std::string text = GetValue(std::move(region), std::move(key), std::string());
    if (text.empty()) {
        return defaultValue;
    }
    return static_cast<unsigned long>(leadingInteger(text));
}

double Config::GetValue(std::string region, std::string key, double defaultValue) {
    const std::string text = GetValue(std::move(region), std::move(key), std::string());
    if (text.empty()) {
        return defaultValue;
    }
    return leadingDouble(text);
}

// Uses GetValue's idea of presence: a key with an empty value is reported as absent, though
// FindLine would find it.
bool Config::Has(std::string region, std::string key) {
    return !GetValue(std::move(region), std::move(key), std::string()).empty();
}

// Returns true for a key line. For a comment line it returns false with the whole line in comment.
// Outputs that the line does not supply keep their old contents, so callers should pass in empty
// strings.
bool Config::Prase(std::string line, std::string& key, std::string& value, std::string& comment) {
    if (isCommentlLine(line)) {
        comment = line;
        return false;
    }
    const std::string::size_type firstQuote = line.find('"');
    const std::string::size_type lastQuote = line.rfind('"');
    // With no quote both searches give npos, and with one quote both give the same position, so a
    // difference means at least two.
    const bool quoted = firstQuote != lastQuote;  // at least two double quotes

    std::string::size_type cut = line.size();
    const char* cutMarker = nullptr;
    // Looks at the last occurrence of each marker and keeps the leftmost of these. In a quoted
    // line only markers behind the last quote count, so one inside the value does not cut it.
    for (const char* marker : s_spe) {
        const std::string::size_type pos = line.rfind(marker);
        if (pos == std::string::npos || pos >= cut) {
            continue;
        }
        if (!quoted || pos > lastQuote) {
            cut = pos;
            cutMarker = marker;
        }
    }
    if (cutMarker != nullptr) {
        // The comment is stored without its marker and must be copied before the erase removes it.
        comment = line.substr(cut + std::char_traits<char>::length(cutMarker));
        line.erase(cut);
    }

    const std::vector<std::string> pieces = mylib::split(line, "=", true);
    if (pieces.empty()) {
        return false;
    }
    key = trim(pieces[0]);
    if (pieces.size() >= 2) {
        // Unlike GetValue, this leaves the quotes on: name="x" yields the value with both quotes.
        value = trim(pieces[1]);
    }
    return true;
}

// Finds the first line whose parsed key equals key exactly. The pointer handed out refers to the
// stored string itself, so writing through it changes the region; it must not be used after lines
// or regions are added.
bool Config::FindLine(std::string region, std::string key, std::string** line) {
    for (Region& r : regions) {
        if (r.first != region) {
            continue;
        }
        for (std::string& stored : r.second) {
            // A cheap filter: a line that does not contain the key's text anywhere need not be
            // parsed.
            if (stored.size() < key.size() || stored.find(key) == std::string::npos) {
                continue;
            }
            std::string parsedKey;
            std::string parsedValue;
            std::string parsedComment;
            // Only a line that parses as a key line can define a key: a comment
            // or an empty line never matches, not even the empty key.
            if (Prase(stored, parsedKey, parsedValue, parsedComment) && parsedKey == key) {
                // A null line pointer asks only whether the key exists.
                if (line != nullptr) {
                    *line = &stored;
                }
                return true;
            }
        }
    }
    return false;
}

namespace {

// The comment a stored line carries, as Prase finds it.
std::string commentOf(Config& config, const std::string& line) {
    std::string key;
    std::string value;
    std::string comment;
    config.Prase(line, key, value, comment);
    return comment;
}

// A key line in the string form key="text" (quoted) or the plain form key=text.
std::string keyLine(const std::string& key, const std::string& text, bool quoted) {
    return quoted ? stringLine(key, text) : plainLine(key, text);
}
std::string keyLine(const std::string& key, const std::string& text, bool quoted,
                    const std::string& comment) {
    return quoted ? stringLine(key, text, comment) : plainLine(key, text, comment);
}

// The body every SetValue shares: replaces the key's line in place, keeping its
// comment, or appends a new line (with an empty comment, as AddValue writes it).
void setKeyLine(Config& config, std::string region, const std::string& key, const std::string& text,
                bool quoted) {
    std::string* line = nullptr;
    if (config.FindLine(region, key, &line)) {
        // Copied before the assignment below overwrites the line it comes from. The new line is
        // written with "//" whatever marker the old one had.
        const std::string comment = commentOf(config, *line);
        *line = comment.empty() ? keyLine(key, text, quoted) : keyLine(key, text, quoted, comment);
        return;
    }
    // The four-argument form is used on purpose: an empty comment still writes the "//", as in
    // key=text followed by six spaces and "//".
    config.AddValue(std::move(region), keyLine(key, text, quoted, std::string()));
}

}  // namespace

void Config::SetValue(std::string region, std::string key, std::string value) {
    setKeyLine(*this, std::move(region), key, value, true);
}

// Keeps string literals from being taken by the bool overload; null is stored as an empty string.
void Config::SetValue(std::string region, std::string key, const char* value) {
    SetValue(std::move(region), std::move(key), std::string(value ? value : ""));
}

void Config::SetValue(std::string region, std::string key, bool value) {
    setKeyLine(*this, std::move(region), key, boolText(value), false);
}

void Config::SetValue(std::string region, std::string key, int value) {
    setKeyLine(*this, std::move(region), key, intText(value), false);
}

void Config::SetValue(std::string region, std::string key, unsigned long value) {
    setKeyLine(*this, std::move(region), key, ulongText(value), false);
}

void Config::SetValue(std::string region, std::string key, double value) {
    setKeyLine(*this, std::move(region), key, doubleText(value), false);
}

// The AddValue family does not look for an existing key. A second line with the same key can
// arise, and GetValue then returns the first non-empty one.
void Config::AddValue(std::string region, std::string key, std::string value, std::string comment) {
    AddValue(std::move(region), stringLine(key, value, comment));
}

void Config::AddValue(std::string region, std::string key, const char* value, std::string comment) {
    AddValue(std::move(region), std::move(key), std::string(value ? value : ""),
             std::move(comment));
}

void Config::AddValue(std::string region, std::string key, bool value, std::string comment) {
    AddValue(std::move(region), plainLine(key, boolText(value), comment));
}

void Config::AddValue(std::string region, std::string key, int value, std::string comment) {
    AddValue(std::move(region), plainLine(key, intText(value), comment));
}

void Config::AddValue(std::string region, std::string key, unsigned long value,
                      std::string comment) {
    AddValue(std::move(region), plainLine(key, ulongText(value), comment));
}

void Config::AddValue(std::string region, std::string key, double value, std::string comment) {
    AddValue(std::move(region), plainLine(key, doubleText(value), comment));
}

// Appends to the first region of that name or creates the region at the end. The line is stored
// unchecked, so the caller must pass it in the file's own syntax.
void Config::AddValue(std::string region, std::string line) {
    for (Region& r : regions) {
        if (r.first == region) {
            r.second.push_back(std::move(line));
            return;
        }
    }
    regions.emplace_back(std::move(region), std::vector<std::string>{std::move(line)});
}

void Config::Save() {
    std::string text;
    for (const Region& r : regions) {
        text += "[" + r.first + "]\n";
        for (const std::string& line : r.second) {
            // Empty lines are left out, because each region gets its own spacing below; otherwise
            // the gaps would grow with each load and save.
            if (!line.empty()) {
                text += line;
                text += '\n';
            }
        }
        text += "\n\n";
    }
    // Opening truncates the file, so the complete text is built beforehand. If the open fails, the
    // method returns without telling the caller.
    std::ofstream file(source, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        return;
    }
    // Every byte is written, NUL bytes included: a value read from the file
    // is written back whole and nothing after it is lost.
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Index counts the stored raw lines, comments and empty ones included. False can therefore mean a
// line without a key as well as an index past the end, so a caller cannot take the first false as
// the end of the region.
bool Config::EnumRegion(int index, std::string region, std::string& key, std::string& value,
                        std::string& comment) {
    if (index < 0) {
        return false;
    }
    // Converted only after the negative check; a negative index would become a huge unsigned
    // number.
    const std::vector<std::string>::size_type at = static_cast<std::size_t>(index);
    for (const Region& r : regions) {
        if (r.first == region && r.second.size() > at) {
            return Prase(r.second[at], key, value, comment);
        }
    }
    return false;
}

}  // namespace mylib
