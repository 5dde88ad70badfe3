/*
 * Pins the numbers and names of result codes and the rules of the run state, a process-wide store
 * of typed values under text keys. Tests of the store call _init first, so keys from an earlier
 * test cannot answer a read. Reads then fall into three cases: stored value, caller's default, or
 * an error.
 */
#include <gtest/gtest.h>

#include <functional>

#include "run/globalvar.hpp"
#include "base/records.hpp"
#include "run/run_keys.hpp"
#include "tests/support/error_kind.hpp"

using namespace diffzop;

TEST(Records, CodeNumbersAndNames) {
    EXPECT_EQ(errcode_num(ErrCode::UNKNOWN_ERR), 255);
    EXPECT_EQ(errcode_name(ErrCode::REQUEST_BIN_ERR), "REQUEST_BIN_ERR");
    EXPECT_EQ(errcode_num(ErrCode::OTHER_PATCH_ERR), 12);
}

TEST(RunState, DefaultsAndOverwrites) {
    globalvar::_init();
    EXPECT_FALSE(globalvar::get_value(run_key::src_ver).has_value());
    EXPECT_EQ(std::get<std::int64_t>(*globalvar::get_value("count", std::int64_t{5})), 5);
    globalvar::set_value("count", std::int64_t{1});
    globalvar::set_value("count", std::int64_t{2});
    EXPECT_EQ(globalvar::get_int("count"), 2);
    // The default 9 loses to the stored 2.
    EXPECT_EQ(globalvar::get_int("count", 9), 2);
    globalvar::set_value(run_key::src_ver, std::string("2.1.3"));
    EXPECT_EQ(globalvar::get_text(run_key::src_ver), "2.1.3");
    EXPECT_RAISES(globalvar::get_text("count"), ErrKind::broken_rule);
    // A default stands in for a missing key only; an integer read as text still raises.
    EXPECT_RAISES(globalvar::get_text("count", "x"), ErrKind::broken_rule);
}

TEST(RunState, AKeyNeverWrittenIsAnErrorNamingItUnlessADefaultIsGiven) {
    globalvar::_init();
    // The misspelt key is deliberate: the error must repeat it exactly as the caller wrote it.
    const std::function<void()> reads[] = {
        [] { globalvar::get_int("dst_abiltiy"); },
        [] { globalvar::get_text("dst_abiltiy"); },
    };
    for (const auto& read : reads) {
        try {
            read();
            ADD_FAILURE() << "a key never written was read without an error";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrKind::missing_key);
            EXPECT_NE(std::string(e.what()).find("dst_abiltiy"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(globalvar::get_int("dst_abiltiy", 7), 7);
    EXPECT_EQ(globalvar::get_text("dst_abiltiy", "none"), "none");
    EXPECT_FALSE(globalvar::has("dst_abiltiy"));  // a default is not stored
}
