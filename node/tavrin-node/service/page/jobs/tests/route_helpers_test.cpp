// The helpers the page's routes share: the answer to a refusal, the "from" of a query, a file's
// SHA-256.
#include "tavrin/service/page/jobs/route_helpers.hpp"

#include <gtest/gtest.h>

#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::page::jobs {
namespace {

// The statuses the page's routes have always answered, each from the kind that says why.
TEST(PageRefusal, EachKindItsStatus) {
  const struct {
    ErrorKind kind;
    unsigned status;
  } cases[] = {
      {ErrorKind::Invalid, 400},      {ErrorKind::Forbidden, 403},   {ErrorKind::NotFound, 404},
      {ErrorKind::Precondition, 409}, {ErrorKind::TooLarge, 413},    {ErrorKind::Failed, 500},
      {ErrorKind::Io, 500},           {ErrorKind::Unavailable, 503}, {ErrorKind::Capacity, 503},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_status(c.kind), c.status) << kind_name(c.kind);
  const api::Response answer = refusal(Error(ErrorKind::Precondition, "the job is going"));
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"error":"the job is going"})");
}

TEST(QueryFrom, FirstFromPieceAsAPlainNumber) {
  const struct {
    std::optional<std::string_view> query;
    std::uint64_t from;
  } cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"from=12", 12},
      {"a=1&from=7&from=9", 7},
      {"from=+5", 5},
      {"from=18446744073709551615", UINT64_MAX},
      {"from=18446744073709551616", 0},
      {"from=-1", 0},
      {"from=", 0},
      {"from=+", 0},
      {"from=1e3", 0},
      {"from=%31", 0},
      {"xfrom=3", 0},
      {"from=x&from=4", 0},  // only the first is looked at
      {"a=1&&from=3", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(query_from(c.query), c.from) << c.query.value_or("(none)");
}

TEST(FileSha256, WholeContentOrNothing) {
  test_support::TempFolder tmp;
  test_support::write_all(tmp / "empty", "");
  EXPECT_EQ(file_sha256_hex(tmp / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Three whole buffers and one byte more.
  std::string content(3 * 1'048'576 + 1, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  test_support::write_all(tmp / "big", content);
  EXPECT_EQ(file_sha256_hex(tmp / "big"),
            "fc66cb381d8de4396b685896bfef3b1811ca920b052873bea5227a354fd64f37");
  EXPECT_EQ(file_sha256_hex(tmp / "missing"), std::nullopt);
  EXPECT_EQ(file_sha256_hex(tmp.path), std::nullopt);  // a folder opens but does not read
}

}  // namespace
}  // namespace tavrin::service::page::jobs
