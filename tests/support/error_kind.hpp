// EXPECT_THROW for one kind of the failure family.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"

namespace diffzop::testing {

// Succeeds when f raises an Error of kind k (or of a kind below it).
template <class F>
::testing::AssertionResult raises(ErrKind k, F&& f) {
    try {
        f();
    } catch (const Error& e) {
        if (e.is(k)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "raised " << e.kind_name() << ": " << e.what();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "raised a foreign " << e.what();
    }
    return ::testing::AssertionFailure() << "raised nothing";
}

}  // namespace diffzop::testing

#define EXPECT_RAISES(statement, kind) EXPECT_TRUE(::diffzop::testing::raises(kind, [&] { (void)(statement); }))
