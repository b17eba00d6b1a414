#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace ferrowire {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n), std::make_error_code(std::errc::invalid_argument));
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheError) {
  Result<int> v = half(8);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4);
  EXPECT_EQ(v.value(), 4);
  EXPECT_FALSE(ErrorOf(v));

  Result<int> e = half(7);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text, "odd: 7");
  EXPECT_EQ(e.error().code, std::errc::invalid_argument);
  Status err = ErrorOf(e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "odd: 7");
  EXPECT_THROW(static_cast<void>(e.value()), std::bad_variant_access);

  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  s->append("d");
  EXPECT_EQ(*s, "abcd");
}

TEST(Result, MoveOnlyValueMovesInAndOut) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 5);
  Result<std::unique_ptr<int>> moved = std::move(r);
  std::unique_ptr<int> out = *std::move(moved);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 5);

  Result<std::unique_ptr<int>> failed = Fail("none");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "none");
}

// One Fail for every result type: text, an Error held elsewhere, or an
// error of another kind for a result that can hold it.
TEST(Result, FailConvertsIntoAnyResult) {
  Error cause{"gone", std::make_error_code(std::errc::no_such_file_or_directory)};
  Result<std::string> a = Fail(cause);
  Result<std::vector<int>> b = Fail(cause);
  EXPECT_EQ(a.error().text, "gone");
  EXPECT_EQ(b.error().code, std::errc::no_such_file_or_directory);

  struct Other {
    int code;
  };
  using Either = std::variant<Error, Other>;
  Result<int, Either> c = Fail(Other{3});
  ASSERT_FALSE(c);
  EXPECT_EQ(std::get<Other>(c.error()).code, 3);
  Result<int, Either> d = Fail("as text");
  EXPECT_EQ(std::get<Error>(d.error()).text, "as text");
  Result<int, Either> e = 9;
  EXPECT_EQ(*e, 9);
}

}  // namespace
}  // namespace ferrowire
