/*
 * Pins the numeric codes, names and default field values of the driver's record types, then checks
 * the typed key-value state that a run shares through globalvar.
 */
#include <gtest/gtest.h>

#include "driver/globalvar.hpp"
#include "driver/records.hpp"

using namespace diffzop;

TEST(Records, CodesAndDefaults) {
    EXPECT_EQ(errcode_num(ErrCode::UNKNOWN_ERR), 255);
    EXPECT_EQ(errcode_name(ErrCode::REQUEST_BIN_ERR), "REQUEST_BIN_ERR");
    EXPECT_EQ(errcode_num(ErrCode::OTHER_PATCH_ERR), 12);
    MakeDiffRes r;
    EXPECT_EQ(r.diff_code, ErrCode::OK);
    EXPECT_FALSE(r.str_io.has_value());
    DiffProgress p;
    EXPECT_EQ(p.all_part_num, 1);
    EXPECT_EQ(p.progress, -1);
    EXPECT_EQ(p.total_progress, -1);
    RequestDiffRst rst;
    EXPECT_EQ(rst.taskId, -1);
    EXPECT_EQ(VerCode{}.verSuppMinDiffNum, 2);
}

TEST(RunState, DefaultsAndOverwrites) {
    globalvar::_init();
    EXPECT_FALSE(globalvar::get_value("patch_tail_header").has_value());
    // The fallback 5 comes back because len_src holds nothing yet; of the two writes that follow,
    // the later one wins and leaves 2.
    EXPECT_EQ(std::get<std::int64_t>(*globalvar::get_value("len_src", std::int64_t{5})), 5);
    globalvar::set_value("len_src", std::int64_t{1});
    globalvar::set_value("len_src", std::int64_t{2});
    EXPECT_EQ(globalvar::get_int("len_src"), 2);
    globalvar::set_value("diff_ignore", DiffIgnore{32, 2, 0});
    EXPECT_EQ(globalvar::get_ignore("diff_ignore").offest, 32);
    // Asking for text where an integer is stored throws instead of converting it.
    EXPECT_THROW(globalvar::get_text("len_src"), std::logic_error);
}
