#include "config/preprocess.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sys/files.h"

namespace ferrowire::config {
namespace {

// Files by path; a path not in the map is missing, like ENOENT on disk.
struct FakeFiles {
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;

  FileReader Reader() {
    return [this](const std::string& path) -> Result<std::string> {
      reads.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) {
        return Fail(SystemError("stat " + path, ENOENT));
      }
      return it->second;
    };
  }
};

std::string errorOf(const Result<std::string>& r) { return r ? "(no error)" : r.error().text; }

const char* kMainFile =
    "    # main configuration\n"
    "{\n"
    "    \"user\": \"nobody\",\n"
    "    // the tunnels live in a file of their own\n"
    "    \"tunnels\": [\n"
    "%tunnels.json\n"
    "    ]\n"
    "}\n";

const char* kTunnelsFile =
    "        {\n"
    "            \"listen\": { \"address\": \"0.0.0.0\", \"port\": 8443 },\n"
    "            \"connect\": { \"address\": \"127.0.0.1\", \"port\": 8080,\n"
    "                \"custom\": \"minversion: tls1.2; \\\n"
    "                           maxversion: tls1.3\" }\n"
    "        }\n";

const char* kMainResult =
    "{    \"user\": \"nobody\",    \"tunnels\": [        {            \"listen\": { \"address\": "
    "\"0.0.0.0\", \"port\": 8443 },            \"connect\": { \"address\": \"127.0.0.1\", \"port\": "
    "8080,                \"custom\": \"minversion: tls1.2;maxversion: tls1.3\" }        }    ]}";

TEST(PreprocessJson, IncludeAndContinuationLinesJoinIntoOneDocument) {
  FakeFiles fs;
  fs.files["/etc/ferrowire/tunnels.json"] = kTunnelsFile;
  auto r = PreprocessJson(kMainFile, "/etc/ferrowire/ferrowire.json", fs.Reader());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, kMainResult);
  EXPECT_EQ(fs.reads, std::vector<std::string>{"/etc/ferrowire/tunnels.json"});
}

TEST(PreprocessJson, CrLfLinesGiveTheSameResult) {
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  FakeFiles fs;
  fs.files["/etc/ferrowire/tunnels.json"] = crlf(kTunnelsFile);
  auto r = PreprocessJson(crlf(kMainFile), "/etc/ferrowire/ferrowire.json", fs.Reader());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, kMainResult);
}

TEST(PreprocessJson, FaultyExamplesNameLineAndFile) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{\n    \"user\": \"nobody\"\n    \"group\": \"nogroup\"\n}\n",
       "Invalid quotatine mark (\") in line 3 of file ferrowire.json"},
      {"{\n    \"user\": \"nobody\",\n}\n", "Invalid right delimiter (}]) in line 3 of file ferrowire.json"},
      {"{\n    \"tunnels\": [\n    , {}\n    ]\n}\n", "Invalid comma (,) in line 3 of file ferrowire.json"},
      {"{\n    \"listen\": { \"port\": 8443 }\n    { \"port\": 80 }\n}\n",
       "Invalid left delimiter ({[) in line 3 of file ferrowire.json"},
      {"{ \"port\": 8443\n: 1 }\n", "Invalid colon (:) in line 2 of file ferrowire.json"},
      {"{ \"group\": null\n}\n", "Invalid right delimiter (}]) in line 2 of file ferrowire.json"},
      {"{\n    \"user\": \"nobody\"\n    # a comment line\n    \"group\": \"x\"\n}\n",
       "Invalid quotatine mark (\") in line 4 of file ferrowire.json"},
      // A blank line and a comment between the two lines hide nothing.
      {"{\n  \"a\": 1,\n\n  // c\n}", "Invalid right delimiter (}]) in line 5 of file ferrowire.json"},
      // A colon on the very first line has nothing to follow.
      {":", "Invalid colon (:) in line 1 of file ferrowire.json"},
  };
  for (const Case& c : cases) {
    FakeFiles fs;
    auto r = PreprocessJson(c.text, "ferrowire.json", fs.Reader());
    EXPECT_EQ(errorOf(r), c.error) << c.text;
  }
}

TEST(PreprocessJson, FaultInIncludedFileNamesThatFile) {
  std::string tunnels = kTunnelsFile;
  tunnels.replace(tunnels.find("8080,"), 5, "8080");
  FakeFiles fs;
  fs.files["/etc/ferrowire/tunnels.json"] = tunnels;
  auto r = PreprocessJson(kMainFile, "/etc/ferrowire/ferrowire.json", fs.Reader());
  EXPECT_EQ(errorOf(r), "Invalid quotatine mark (\") in line 4 of file /etc/ferrowire/tunnels.json");
}

TEST(PreprocessJson, AcceptedLineStarts) {
  const char* passing[] = {
      "{\n  \"a\": \"x\"\n  , \"b\": 1\n}",   // comma first
      "{\n  \"a\"\n  : 1\n}",                 // colon after a key
      "[\n  TRUE\n  , 1\n]",                  // capital boolean before a comma
      "[\n  1\n]",                            // digit before a right bracket
      "{\"a\": false\n}",                     // boolean before a right brace
      "",                                     // empty text
      "{\"a\": 1}",                           // no line feed at all
      "{\n  \"a\": \"#not a comment\"\n}",    // "#" later in a line
  };
  for (const char* text : passing) {
    FakeFiles fs;
    auto r = PreprocessJson(text, "f.json", fs.Reader());
    EXPECT_TRUE(r) << text << ": " << errorOf(r);
  }
  FakeFiles fs;
  EXPECT_EQ(*PreprocessJson("", "f.json", fs.Reader()), "");
  // Short booleans do not count: "true" alone is under five characters.
  EXPECT_EQ(errorOf(PreprocessJson("true\n,", "f.json", fs.Reader())),
            "Invalid comma (,) in line 2 of file f.json");
}

TEST(PreprocessJson, CommentLines) {
  FakeFiles fs;
  auto r = PreprocessJson("#x\n//y\n   \t# indented\n{\"a\": 1}\n  //\n", "f.json", fs.Reader());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "{\"a\": 1}");
}

TEST(PreprocessJson, IncludePaths) {
  FakeFiles fs;
  fs.files["/c/a.json"] = "\"a\"";
  fs.files["/c/ b.json"] = "\"b\"";
  fs.files["/abs/x.json"] = "\"x\"";
  fs.files["rel.json"] = "1";
  // Trailing backslashes go, a space before them stays, a space after "%"
  // belongs to the name.
  const char* text = "[\n%a.json\\\\\n,\n% b.json\n,\n%/abs/x.json\n,\n%d c.json \\\n]";
  auto r = PreprocessJson(text, "/c/main.json", fs.Reader());
  EXPECT_EQ(errorOf(r), "stat /c/d c.json : No such file or directory");
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"/c/a.json", "/c/ b.json", "/abs/x.json", "/c/d c.json "}));

  fs.files["/c/d c.json "] = "\"c\"";
  r = PreprocessJson(text, "/c/main.json", fs.Reader());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "[\"a\",\"b\",\"x\",\"c\"]");

  // A file name without a directory resolves against the working directory.
  fs.reads.clear();
  EXPECT_TRUE(PreprocessJson("%./rel.json", "main.json", fs.Reader()));
  EXPECT_EQ(fs.reads, std::vector<std::string>{"rel.json"});
}

TEST(PreprocessJson, IncludeErrorsPassUpUnchanged) {
  FakeFiles fs;
  fs.files["/c/a.json"] = "[\n%sub/b.json\n]";
  fs.files["/c/sub/b.json"] = "%missing.json";
  auto r = PreprocessJson("%a.json", "/c/main.json", fs.Reader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stat /c/sub/missing.json: No such file or directory");
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);

  // Nested relative includes resolve from the including file's directory, and
  // each file's checks start from an empty output.
  fs.files["/c/sub/b.json"] = "%c.json";
  fs.files["/c/sub/c.json"] = "{\"x\": 1}";
  r = PreprocessJson("%a.json", "/c/main.json", fs.Reader());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "[{\"x\": 1}]");
}

TEST(PreprocessJson, IncludeLoopsStopWithFileAndLine) {
  FakeFiles fs;
  fs.files["/c/main.json"] = "[\n%main.json\n]";
  auto r = PreprocessJson(fs.files["/c/main.json"], "/c/main.json", fs.Reader());
  EXPECT_EQ(errorOf(r), "Include loop (/c/main.json) in line 2 of file /c/main.json");

  fs.files["/c/a.json"] = "[\n\n%sub/../b.json\n]";
  fs.files["/c/b.json"] = "%./a.json";
  r = PreprocessJson("%a.json", "/c/main.json", fs.Reader());
  EXPECT_EQ(errorOf(r), "Include loop (/c/a.json) in line 1 of file /c/b.json");

  // A chain that only looks different by name is stopped by its depth.
  int n = 0;
  FileReader endless = [&n](const std::string&) -> Result<std::string> {
    return "%f" + std::to_string(++n) + ".json";
  };
  r = PreprocessJson("%f0.json", "/c/main.json", endless);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Too many nested includes (/c/f")) << r.error().text;
  EXPECT_LT(n, 100);
}

// Include lines and bytes of JSON are counted over the whole tree: a file
// that includes one small file many times, or files whose sum is large,
// stops at the line that goes over, at once.
TEST(PreprocessJson, IncludesAndSizeAreBoundedOverTheWholeTree) {
  FakeFiles fs;
  fs.files["/c/one.json"] = "1,";
  std::string wide = "[\n";
  for (int i = 0; i < 5; ++i) wide += "%one.json\n";
  wide += "0]";
  int reads = 0;
  FileReader counting = [&](const std::string& path) {
    ++reads;
    return fs.Reader()(path);
  };
  struct Case {
    PreprocessLimits limits;
    std::string error;
    int reads;
  };
  const Case cases[] = {
      {{5, 100}, "(no error)", 5},
      {{4, 100}, "More than 4 included files (/c/one.json) in line 6 of file /c/main.json", 4},
      {{5, 10}, "Configuration larger than 10 bytes in line 1 of file /c/one.json", 5},
      {{5, 12}, "Configuration larger than 12 bytes in line 7 of file /c/main.json", 5},
      {{5, 13}, "(no error)", 5},
      {{5, size_t{1} << 20}, "(no error)", 5},
  };
  for (const Case& c : cases) {
    reads = 0;
    auto r = PreprocessJson(wide, "/c/main.json", counting, c.limits);
    EXPECT_EQ(errorOf(r), c.error) << c.limits.includes << " " << c.limits.bytes;
    EXPECT_EQ(reads, c.reads) << c.limits.includes << " " << c.limits.bytes;
    if (r) {
      EXPECT_EQ(*r, "[1,1,1,1,1,0]");
    }
  }
  // The defaults: 1024 includes, 4 MiB; the hand-off's text is not bounded.
  std::string many = "[\n";
  for (int i = 0; i < 1025; ++i) many += "%one.json\n";
  many += "0]";
  EXPECT_EQ(errorOf(PreprocessJson(many, "/c/main.json", fs.Reader())),
            "More than 1024 included files (/c/one.json) in line 1026 of file /c/main.json");
  std::string big = "\"" + std::string(4 << 20, 'x') + "\"";
  EXPECT_EQ(errorOf(PreprocessJson(big, "/c/main.json", fs.Reader())),
            "Configuration larger than 4 MiB in line 1 of file /c/main.json");
  EXPECT_TRUE(PreprocessJson(big, "/c/main.json", fs.Reader(), kUnboundedPreprocess));
}

TEST(PreprocessJson, ContinuationLines) {
  FakeFiles fs;
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      // key and value: the offset is the value's first column
      {"{\n    \"server-name\": \"abc \\\n                    def\"\n}",
       "{    \"server-name\": \"abcdef\"}"},
      // no space before the backslash: an ordinary line, the backslash stays
      {"\"a\\\\\"", "\"a\\\\\""},
      // "#" inside an open continuation is text, cut at the offset
      {"{\n  \"x\": \"a \\\n# not a comment\"\n}", "{  \"x\": \"acomment\"}"},
      // "%" inside an open continuation is not an include
      {"{\n  \"x\": \"a \\\n        %b\"\n}", "{  \"x\": \"a%b\"}"},
      // three pieces; the middle one is checked too
      {"[\n  \"a \\\n   b \\\n   c\"\n]", "[  \"abc\"]"},
      // a value whose text ends in a backslash: offset after the first quote
      {"{\"k\": \"v\\ \\\n  w\"}", "{\"k\": \"v\\w\"}"},
      // an open continuation at the end of the text needs no closing
      {"\"a \\", "\"a"},
  };
  for (const Case& c : cases) {
    auto r = PreprocessJson(c.text, "f.json", fs.Reader());
    ASSERT_TRUE(r) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.json) << c.text;
  }
  // A middle piece is checked against the output before it.
  EXPECT_EQ(errorOf(PreprocessJson("[\n  1 \\\n    \"x\" \\\n    y\n]", "f.json", fs.Reader())),
            "Invalid quotatine mark (\") in line 3 of file f.json");
  // The last piece is never checked.
  EXPECT_TRUE(PreprocessJson("[\n  1 \\\n    \"x\"\n]", "f.json", fs.Reader()));
}

TEST(PreprocessJson, ContinuationLineShorterThanOffset) {
  FakeFiles fs;
  const char* cases[][2] = {
      {"{\n    \"k\": \"abc \\\n\n}", "Invalid continuation line (shorter than offset 10) in line 3 of file f.json"},
      {"{\n    \"k\": \"abc \\\n", "Invalid continuation line (shorter than offset 10) in line 3 of file f.json"},
      {"{\n    \"k\": \"abc \\\n  short \\\n}", "Invalid continuation line (shorter than offset 10) in line 3 of file f.json"},
  };
  for (auto& c : cases) EXPECT_EQ(errorOf(PreprocessJson(c[0], "f.json", fs.Reader())), c[1]) << c[0];
}

TEST(PreprocessJson, DirectoriesAndMissingFilesOnDisk) {
  // The real reader: a directory, a missing file, and a missing directory on the way.
  auto dir = sys::ReadWholeFile("/");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "/ isn't a file");
  auto bare = PreprocessJson("%", "/etc/ferrowire.json");
  EXPECT_EQ(errorOf(bare), "/etc isn't a file");
  auto missing = sys::ReadWholeFile("/nonexistent-ferrowire/x.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "stat /nonexistent-ferrowire/x.json: No such file or directory");
  auto notDir = sys::ReadWholeFile("/etc/passwd/x.json");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().code, std::errc::not_a_directory);
}

TEST(CheckJsonError, PreviousTextIsTrimmedAndBooleansAreFiveBytes) {
  EXPECT_FALSE(checkJsonError("  1  \n", "  ]", "f", 1));
  EXPECT_FALSE(checkJsonError("[FaLsE \t", ",", "f", 1));
  EXPECT_FALSE(checkJsonError("[ TRUE", "}", "f", 1));
  EXPECT_FALSE(checkJsonError("x", "   ", "f", 1));
  EXPECT_FALSE(checkJsonError("x", "\xc3\xa9", "f", 1));
  auto err = checkJsonError("[null", "]", "f.json", 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Invalid right delimiter (}]) in line 7 of file f.json");
  EXPECT_TRUE(checkJsonError("", ":", "f", 1));
}

}  // namespace
}  // namespace ferrowire::config
