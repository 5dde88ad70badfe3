#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/pytext.hpp"
#include "tests/support/error_kind.hpp"

using namespace diffzop;

TEST(Arithmetic, FloorDivisionAndDivisorSignedRemainder) {
    struct Case { std::int64_t a, b, q, r; };
    for (auto c : {Case{7, 2, 3, 1}, Case{-7, 2, -4, 1}, Case{7, -2, -4, -1}, Case{-7, -2, 3, -1}, Case{0, 5, 0, 0},
                   Case{-8, 4, -2, 0}}) {
        EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(floor_mod(c.a, c.b), c.r) << c.a << "%" << c.b;
    }
    EXPECT_EQ(ceil_div(10500, 4096), 3);
    EXPECT_EQ(round_up(8192, 4096), 8192);
    EXPECT_EQ(round_up(8193, 4096), 12288);
    EXPECT_RAISES(floor_div(1, 0, "block_size"), ErrKind::division_by_zero);
    EXPECT_RAISES(floor_mod(1, 0), ErrKind::division_by_zero);
}

TEST(Endian, LoadsAndStoresAreBoundsChecked) {
    Bytes b{0x76, 0x65, 0x78, 0x61, 0x01};
    EXPECT_EQ(load_be32(b, 0), 0x76657861u);
    EXPECT_EQ(load_le32(b, 1), 0x01617865u);
    EXPECT_RAISES(load_be32(b, 2), ErrKind::out_of_range);
    Bytes out;
    append_le32(out, 0x004D4D4D);
    EXPECT_EQ(out, (Bytes{0x4D, 0x4D, 0x4D, 0x00}));
    EXPECT_RAISES(store_le32(out, 1, 0), ErrKind::out_of_range);
}

TEST(TextForms, ValuesAsTheLogShowsThem) {
    EXPECT_EQ(to_text(1.0), "1.0");
    EXPECT_EQ(to_text(-1.0), "-1.0");
    EXPECT_EQ(to_text(0.3), "0.3");
    EXPECT_EQ(to_text(1.0 / 3), "0.3333333333333333");
    EXPECT_EQ(to_text(2.0 / 3), "0.6666666666666666");
    EXPECT_EQ(to_text(1e16), "1e+16");
    EXPECT_EQ(to_text(1e-5), "1e-05");
    EXPECT_EQ(to_text(0.0001), "0.0001");
    EXPECT_EQ(to_text(123456789012345.0), "123456789012345.0");
    EXPECT_EQ(to_text(std::vector<std::string>{"store", "fw", "k7-lamp_ctrl_QIO_2.1.3.bin"}),
              "['store', 'fw', 'k7-lamp_ctrl_QIO_2.1.3.bin']");
    EXPECT_EQ(to_text(PyMap{{"taskId", std::int64_t{7}}, {"taskRt", std::int64_t{2}}, {"taskErrorCode", std::string("OK")}}),
              "{'taskId': 7, 'taskRt': 2, 'taskErrorCode': 'OK'}");
    // An empty mapping is itself shown as {}, so the result looks like the unfilled format.
    EXPECT_EQ(format_message("payload:{}", PyMap{}), "payload:{}");
    EXPECT_EQ(format_message("keep {} braces"), "keep {} braces");
    EXPECT_EQ(format_message("a:{}, b:{}", -3, std::string("x")), "a:-3, b:x");
}

TEST(TextForms, ControlCharactersInValuesAreEscapedButTheMessageKeepsItsLineBreaks) {
    struct Case {
        std::string value, shown;
    };
    // The explicit length 11 keeps the zero byte inside the value; a plain literal would end at
    // it.
    const Case cases[] = {
        {"ok\r\n2024-03-01 09:15:02:047,  ERROR,  forged", "ok\\r\\n2024-03-01 09:15:02:047,  ERROR,  forged"},
        {std::string("a\0b\x1b[2Jc\td\x7f", 11), "a\\x00b\\x1b[2Jc\\td\\x7f"},
        {"\xc2\x9b" "31m", "\\x9b31m"},                            // C1 control (CSI) in UTF-8
        {"bad \xff\xc3", "bad \\xff\\xc3"},                       // no UTF-8
        {"Grüße 固件 \xf0\x9f\x93\xa6 C:\\fw\\a.bin", "Grüße 固件 \xf0\x9f\x93\xa6 C:\\fw\\a.bin"},  // printable: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(format_message("\r\n***src_name:{}***", c.value), "\r\n***src_name:" + c.shown + "***");
        EXPECT_EQ(to_text(PyScalar{c.value}), c.shown);
    }
    // Quoted texts inside lists and mappings escape them as well, after \ and '.
    EXPECT_EQ(to_text(std::vector<std::string>{"it's\n", "a\\b"}), "['it\\'s\\n', 'a\\\\b']");
    EXPECT_EQ(to_text(PyMap{{"k", std::string("\r")}}), "{'k': '\\r'}");
    // A composed text keeps its own line breaks.
    EXPECT_EQ(format_message("traceback:\r\n{}", ComposedText{"a\r\nb"}), "traceback:\r\na\r\nb");
}
