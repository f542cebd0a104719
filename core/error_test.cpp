/*
 * Checks how errors compare, wrap, carry typed values and travel through Result. Is() goes by
 * identity, which survives copying and wrapping, so two errors with the same text stay different.
 * The two constants below share their text on purpose: a comparison by text would make these tests
 * fail.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const Error ErrA = Error::New("a failed");
const Error ErrSameText = Error::New("a failed");

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(ok.Unwrap());
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrA));
}

TEST(Error, IdentityNotText) {
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(ErrA, ErrSameText));
  Error copy = ErrA;
  EXPECT_TRUE(Is(copy, ErrA));
}

TEST(Error, WrapKeepsEveryCause) {
  // Wrap puts its own text before the cause's, joined by ": ", while Wrapping shows only the text
  // it is given. Both keep the cause within reach of Is().
  Error mid = Error::Wrap("data encryption", ErrA);
  Error top = Error::Wrapping("publish: required codec vp8", mid);
  EXPECT_EQ(mid.Text(), "data encryption: a failed");
  EXPECT_EQ(top.Text(), "publish: required codec vp8");
  EXPECT_TRUE(Is(top, ErrA));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(top, ErrSameText));
  EXPECT_FALSE(Is(ErrA, top));
  EXPECT_TRUE(top.Unwrap().SameAs(mid));
}

TEST(Error, CarriedValueIsFoundThroughWrapping) {
  struct Detail {
    int code;
  };
  Error carrier = Error::WithValue("code 7", Detail{7});
  Error top = Error::Wrap("call", carrier);
  // ASSERT ends the test here on failure, so the next line does not dereference an empty result.
  ASSERT_TRUE(As<Detail>(top));
  EXPECT_EQ(As<Detail>(top)->code, 7);
  EXPECT_EQ(top.Text(), "call: code 7");
  EXPECT_FALSE(top.Value<Detail>()) << "Value looks at the error itself only";
  EXPECT_FALSE(As<int>(top)) << "another type is not found";
  EXPECT_FALSE(As<Detail>(ErrA));
  EXPECT_FALSE(As<Detail>(Error()));
  EXPECT_FALSE(Is(carrier, Error::WithValue("code 7", Detail{7}))) << "each has its own identity";
}

TEST(Error, ResultCarriesEither) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail(ErrA);
    return 7;
  };
  EXPECT_EQ(f(false).value(), 7);
  auto r = f(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrA));
}

}  // namespace
}  // namespace core
