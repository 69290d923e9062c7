// A results-shaped value that reaches every quoting and layout branch of the YAML writer.
#pragma once

#include "vortan/value.hpp"

#include <limits>
#include <string>

namespace vortan::testing {

inline Value yaml_golden_value() {
    // Beyond the round-trip list this adds more number and date forms and single punctuation
    // characters, and texts such as addresses and interface names that mix digits, dots, colons
    // and slashes.
    const char* const texts[] = {
        "yes", "No", "ON", "off", "y", "n", "123", "-7", "+3", "0x1F", "0o17", "017", "0b101", "1_000",
        "null", "~", "", "1.0", ".5", "1e3", "6.02e23", "1.0e+3", ".inf", "-.Inf", ".NaN", "01:02",
        "1:30", "1:20:30.5", "2024-01-02", "2024-1-2 10:00", "true", "a: b", "key:", "# hash",
        "x #y", "- item", "-dash", "? q", "[x]", "{y}", "a, b", "&anchor", "*alias", "!tag", "|",
        ">", "'single'", "\"double\"", "%dir", "@at", "`tick`", " lead", "trail ", "trail\t",
        "multi\nline\n", "tab\there", "ctl\x01\x1f\x7f", "cr\rlf", "back\\slash", "it's", "=",
        "<<", "---", "...", "héllo wörld", "http://host:8080/path", "plain text", "a:b", "a#b",
        "10.0.0.1", "Gi0/0/0/1", "r1.example", "1.2.3", "0x", "08", "_", "-", ".", ":", "?",
    };
    Value texts_map = Value::object();
    Value texts_list = Value::array();
    for (const char* t : texts) {
        // Each text is both key and value, so key and value quoting both meet it.
        texts_map[t] = t;
        texts_list.push_back(t);
    }
    Value devices = Value::object();
    for (int i = 0; i < 3; ++i) {
        // The third device is named 1001, an all-digit key that must be written so it reads back
        // as text.
        const std::string name = i == 2 ? "1001" : "R" + std::to_string(i + 1);
        devices[name] = {
            {"result", i == 1 ? "failed" : "passed"},
            {"start_time", "2026-12-17 03:24:35.123456"},
            {"duration", 12.5 * (i + 1)},
            {"sections", Value::array({
                {{"name", "ConnectStep"}, {"result", "passed"}, {"retries", 0}},
                {{"name", "ImageStep"},
                 {"result", i == 1 ? "failed" : "passed"},
                 {"diagnostics", Value::array({"Traceback (most recent call last):\n  File x, line 3\nError: bad 'thing'",
                                                "timed out after 30 seconds"})}},
            })},
        };
    }
    Value v = {
        {"summary", {{"total", 3}, {"passed", 2}, {"failed", 1}, {"success_rate", 66.67}}},
        {"result", "failed"},
        {"devices", devices},
        {"texts", texts_map},
        {"list", texts_list},
        {"scalars", Value::array({Value(), true, false, 0, -7, 1.5, 1.0, 1e16, 1e100, -2.5e-300, 0.1,
                                  Value(std::numeric_limits<std::uint64_t>::max()),
                                  std::numeric_limits<double>::infinity(), Value::array(),
                                  Value::object()})},
        {"nested", Value::array({Value::array({Value::array({"deep", {{"k", "v"}}})}),
                                 {{"a", Value::array({1, 2})}, {"b", Value::object()}}})},
    };
    // Keys of 1200 characters, past the implicit-key length; their values cover a mapping, a
    // scalar and a sequence.
    v[std::string(1200, 'k')] = {{"long", "key"}};
    v[std::string(1200, 'l')] = "long key";
    v[std::string(1200, 'm')] = Value::array({"a", {{"b", 1}}});
    return v;
}

}  // namespace vortan::testing
