// The file's strings as markup, and lines of any length.
#include "kbxdump/common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pelkon::kbxdump {
namespace {

TEST(MarkupText, EveryCharacterAPageCannotHoldIsReplaced) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"markup", "a&b<c>\"d\"", "a&amp;b&lt;c&gt;&quot;d&quot;"},
        {"UTF-8 passes", "caf\xC3\xA9 \xE2\x99\xAA \xEF\xBF\xBD \xF4\x8F\xBF\xBD", "caf\xC3\xA9 \xE2\x99\xAA \xEF\xBF\xBD \xF4\x8F\xBF\xBD"},
        {"Latin-1 as UTF-8", "caf\xE9", "caf\xC3\xA9"},
        {"U+FFFE", "a\xEF\xBF\xBE" "b", "a?b"},
        {"U+FFFF", "\xEF\xBF\xBF", "?"},
        {"U+FDD0 and U+FDEF", "\xEF\xB7\x90\xEF\xB7\xAF", "??"},
        {"the last two of plane 1 and of plane 16", "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF", "??"},
        {"controls, tab and line end", "a\tb\nc\x01\x7F", "a?b?c??"},
        {"C1 controls in UTF-8", "\xC2\x80\xC2\x9B\xC2\x9F", "???"},
        // A surrogate as its three bytes is no UTF-8: the string is Latin-1,
        // and 0x80 a C1 control there.
        {"a surrogate's bytes", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0?"},
        {"Latin-1 C1 controls", "\x85\x9B\xE9", "??\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(markupText(c.bytes), c.shown);
    }
}

TEST(Formatted, ALineOfAnyLengthIsWhole) {
    for (std::size_t length : {0, 1, 510, 511, 512, 513, 2000, 100000}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        EXPECT_EQ(formatted("[%s] %d", text.c_str(), 42), "[" + text + "] 42");
    }
}

}  // namespace
}  // namespace pelkon::kbxdump
