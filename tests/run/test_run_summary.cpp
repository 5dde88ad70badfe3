// The closing summary of a run, read from the records its build logged.
#include <gtest/gtest.h>

#include "run/run_summary.hpp"

namespace diffzop {
namespace {

void feed(BuildNotes& n, LogLevel level, std::string_view msg, std::vector<std::string> values) {
    note_record(n, level, msg, values, fill_placeholders(msg, values));
}

constexpr std::string_view kBudget =
    "max_patch:{}, max_data:{}, max_flash_dst:{}, max_patch_step:{}, buf_size:{}, block_size:{}, dst_ability:{}, "
    "dst_ability_no_ab:{}";

TEST(RunSummary, BudgetExplanationNamesTheSmallestFormAndItsBudget) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, std::vector<std::string>>> records;
        std::string want;  // a part of the explanation
    };
    const std::vector<std::string> budget = {"2000", "40960", "55312", "2000", "4096", "4096", "0", "0"};
    const std::vector<Case> cases = {
        {"container and diff file, the diff file smaller",
         {{kBudget, budget},
          {"patch len:{}, max_patch:{}", {"41000", "2000"}},
          {"len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}, diffzop_patch_make_len:{}, "
           "max_patch_step:{}",
           {"40990", "41000", "2000"}}},
         "the smallest patch is 40990 bytes; the flash budget leaves 2000 (max_flash_dst 55312 less 40960 for the "
         "larger image and 12352 for the write buffer, two erase blocks and the header); tried: container 41000 "
         "bytes, diff file 40990 bytes"},
        {"a diff file shorter than the budget is no form the device takes",
         {{kBudget, budget},
          {"patch len:{}, max_patch:{}", {"41000", "2000"}},
          {"len(patch_data) > max_patch_step, creat diff file...diffzop_diff_make_len:{}, diffzop_patch_make_len:{}, "
           "max_patch_step:{}",
           {"1999", "41000", "2000"}}},
         "the smallest patch is 41000 bytes; the flash budget leaves 2000 (max_flash_dst 55312 less 40960 for the "
         "larger image and 12352 for the write buffer, two erase blocks and the header); tried: container 41000 "
         "bytes, diff file 1999 bytes (a diff file is taken only when it is exactly as long as the budget)"},
        {"the A/B forms only", {{kBudget, budget}, {"AB patch create...dst_ability:{}", {"3"}}},
         "no patch form fits; the flash budget leaves 2000 (max_flash_dst 55312"},
        // Each call of the budget loop (a later zone) starts the account again.
        {"a later zone", {{kBudget, budget}, {"patch len:{}, max_patch:{}", {"9", "2000"}}, {kBudget, budget},
                          {"AB patch create...dst_ability:{}", {"3"}}},
         "no patch form fits; the flash budget leaves 2000 (max_flash_dst 55312 less 40960 for the larger image and "
         "12352 for the write buffer, two erase blocks and the header); tried: A/B forms too large"},
        {"an image larger than its flash", {{kBudget, {"-630848", "1667072", "1048576", "-630848", "4096", "4096"}}},
         "the image does not fit the flash at all: the larger image takes 1667072 bytes of the 1048576-byte flash"},
        {"no budget loop ran", {{"make patch err...res:{}", {"5"}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildNotes n;
        for (const auto& [msg, values] : c.records) feed(n, LogLevel::info, msg, values);
        const std::string got = budget_explanation(n);
        if (c.want.empty())
            EXPECT_EQ(got, "");
        else
            EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
}

TEST(RunSummary, TheErrorLineIsTheRoutesOwnNotTheRepeatedCode) {
    BuildNotes n;
    feed(n, LogLevel::error, "create patch file fail...res:{}, mode:{}", {"5", "2"});
    feed(n, LogLevel::error, "make patch err...res:{}", {"5"});
    feed(n, LogLevel::warning, "a warning {}", {"w"});
    EXPECT_EQ(n.last_error, "create patch file fail...res:5, mode:2");
    EXPECT_EQ(n.last_warning, "a warning w");
}

TEST(RunSummary, MagicsAreShownAsTextAndHex) {
    EXPECT_EQ(magic_text(0x76657861), "'vexa' (0x76657861)");
    EXPECT_EQ(magic_text(0x00FF1B41), "'\\x00\\xff\\x1bA' (0x00ff1b41)");
    Bytes with(64, 0), without(64, 0x11);
    with[0] = 'v', with[1] = 'e', with[2] = 'x', with[3] = 'a';
    EXPECT_EQ(magic_explanation(without, with).rfind("only DST ends in a trailer (magic 'vexa' (0x76657861); SRC has "
                                                     "'\\x11\\x11\\x11\\x11' (0x11111111)",
                                                     0),
              0u);
    EXPECT_EQ(magic_explanation(with, without).rfind("only SRC ends in a trailer", 0), 0u);
    EXPECT_EQ(magic_explanation(with, with), "");
    EXPECT_EQ(magic_explanation(Bytes(10), with), "");
}

// Outside texts (paths, error lines) reach neither the console nor the JSON raw.
TEST(RunSummary, ClosingLineAndResultAreOneLineOfEscapedText) {
    RunSummary s;
    s.code = ErrCode::MAGIC_ERR;
    s.src_path = "a\x1b[2J.bin";
    s.dst_path = "b\n.bin";
    s.patch_path = "p.bin";
    s.patch_bytes = 0;
    s.seconds = 0.25;
    s.error_line = "file magic err\r\nforged";
    s.explanation = "only DST ends in a trailer \x07";
    const std::string line = closing_line(s);
    EXPECT_EQ(line, "diffzop: MAGIC_ERR: only DST ends in a trailer \\x07, 0.25 s");
    const std::string json = result_json(s);
    EXPECT_EQ(json.find_first_of(std::string("\x1b\r\x07", 3)), std::string::npos) << json;
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    EXPECT_NE(json.find("\"src\": {\"path\": \"a\\u001b[2J.bin\", \"bytes\": null}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"error\": \"file magic err\\r\\nforged\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"patch\": {\"path\": \"p.bin\", \"bytes\": 0, \"sha256\": null}"), std::string::npos);
    EXPECT_NE(json.find("\"ok\": false"), std::string::npos);
}

TEST(RunSummary, FormAndUnitsComeFromTheSelfCheckLine) {
    std::string form;
    std::optional<std::int64_t> units;
    read_check_summary("form Telink OTA of SING, source 10 bytes, target 20 bytes, patch 5 bytes, 407 units, ratio 25.00 %",
                       form, units);
    EXPECT_EQ(form, "Telink OTA of SING");
    EXPECT_EQ(units, 407);
}

}  // namespace
}  // namespace diffzop
