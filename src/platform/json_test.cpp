/*
 * Compares the writer's output with exact expected text, first for single strings and then for a
 * line that uses every kind of field.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace pelkon {
namespace {

TEST(Json, StringsAreUtf8WithOtherBytesAsLoneSurrogates) {
    // The explicit length keeps the NUL in "nul\0byte", where a plain literal would end. 0x7f is
    // not below 0x20 and stays as it is. In malformed sequences each byte gets its own escape, so
    // the four bytes of \xf4\x90\x80\x80 give four.
    const std::pair<std::string, std::string> table[] = {
        {"song.mid", "\"song.mid\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\ny\tz\r\b\f", "\"x\\ny\\tz\\r\\b\\f\""},
        {std::string("\x01\x1b[2J\x7f", 6), "\"\\u0001\\u001b[2J\x7f\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9\""},  // UTF-8 as it is
        {"caf\xe9", "\"caf\\udce9\""},                        // Latin-1
        {"\xc3", "\"\\udcc3\""},                               // cut short
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                    // overlong
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},         // a surrogate's own bytes
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // past U+10FFFF
    };
    for (const auto& [text, json] : table) EXPECT_EQ(jsonString(text), json) << json;
}

TEST(Json, OneObjectALine) {
    // 9.6094 is rounded to its three decimals, NaN becomes null, and the commas inside "A,B" stay
    // within their string.
    std::string line = JsonLine()
                           .text("type", "file")
                           .number("channels", int64_t{3})
                           .number("duration", 9.6094, 3)
                           .number("drift", std::nan(""), 1)
                           .flag("matched", true)
                           .null("error")
                           .texts("instruments", {"GM000", "A,B", "C=D"})
                           .texts("warnings", {})
                           .raw("summary", "{\"n\":1}")
                           .line();
    EXPECT_EQ(line,
              "{\"type\":\"file\",\"channels\":3,\"duration\":9.609,\"drift\":null,\"matched\":true,\"error\":null,"
              "\"instruments\":[\"GM000\",\"A,B\",\"C=D\"],\"warnings\":[],\"summary\":{\"n\":1}}\n");
    // Without any field the braces and the line end still come out.
    EXPECT_EQ(JsonLine().line(), "{}\n");
}

}  // namespace
}  // namespace pelkon
