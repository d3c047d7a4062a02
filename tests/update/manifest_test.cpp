/*
 * Checks the path from a release manifest to an update decision: Manifest::parse reads the JSON,
 * select_artifact picks the entry for this build, candidate_version settles which version it
 * offers, and is_newer compares that with another version. The rest covers the settings around
 * that path: the manifest URL and its plain-http rule, the auto-update switch, and the escaping of
 * text for display. Nearly every test walks a table of rows, so a new case is usually a new row.
 * Error texts are compared in full, columns included, so changing the fields in artifact_json
 * shifts the expected columns below.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/scratch.h"
#include "update/quarn_update.h"

namespace {

// An artifact object with every required key; `extra` is spliced in before the closing brace.
std::string artifact_json(std::string_view os, std::string_view arch, std::string_view extra = "",
                          std::string_view size = "1") {
  // The arguments follow the order of the placeholders, not of the parameters: size is filled in
  // before extra. Size goes in without quotes, so a caller can pass 1.0, -1 or a quoted string to
  // get a wrongly typed value. Extra must bring its own leading comma.
  return fmt::format(R"({{"product":"quarnd","os":"{}","arch":"{}","filename":"q.tar.gz","url":"http://x/q",)"
                     R"("sha256":"00","size":{}{}}})",
                     os, arch, size, extra);
}

}  // namespace

TEST(ManifestTest, IsNewerComparesPartByPart) {
  struct Row {
    std::string_view a, b;
    bool newer;
  };
  const Row rows[] = {
      {"0.9.0", "0.8.5", true},       {"0.8.5", "0.8.5", false},   {"0.8.5", "0.9.0", false},
      {"0.10.0", "0.9.9", true},      {"0.8.5.0", "0.8.5", false}, {"0.8.5.1", "0.8.5", true},
      {"0.08.5", "0.8.5", false},     {" 0.9.0\n", "0.8.5", true}, {"0.8.5-rc1", "0.8.5", true},
      {"v0.9.0", "0.8.5", true},      {"10", "9a", false},         {"+1", "0", true},
      {"", "0.8.5", false},           {"1..2", "1.0.2", false},    {"1.", "1.0", false},
      {"18446744073709551616", "9", false},  // past u64: bytes, and "1" orders before "9"
      {"-1", "0", false},             // no number: "-" orders before "0" as a byte
      {"\u00a00.9.0\u3000", "0.8.5", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(manifest::is_newer(r.a, r.b), r.newer) << '"' << r.a << "\" vs \"" << r.b << '"';
  }
}

TEST(ManifestTest, ParseAcceptsOptionalAndUnknownKeys) {
  // The unknown key holds a nested array and object, so the parser has to skip a whole value and
  // not just one token. A null for an optional key reads the same as leaving the key out.
  const std::string text = "\n {\"version\":\"0.9.0\",\"pub_date\":null,\"extra\":[1,{}],\"artifacts\":[" +
                           artifact_json("linux", "x64", R"(,"version":null,"format":"tar.gz","other":true)") + "]} \n";
  auto m = manifest::Manifest::parse(text);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "0.9.0");
  EXPECT_EQ(m->pub_date, std::nullopt);
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].size, 1u);
  EXPECT_EQ(m->artifacts[0].format, "tar.gz");

  auto empty = manifest::Manifest::parse("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->artifacts.empty());
  EXPECT_EQ(manifest::select_artifact(*empty), std::nullopt);

  // The largest u64 has to survive exactly; a detour through double would round it.
  auto big = manifest::Manifest::parse("{\"artifacts\":[" + artifact_json("linux", "x64", "", "18446744073709551615") + "]}");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->artifacts[0].size, UINT64_MAX);
}

TEST(ManifestTest, InvalidDocumentsNameTheFaultAndItsPosition) {
  const std::string good = artifact_json("linux", "x64");
  const std::string no_size = R"({"product":"quarnd","os":"linux","arch":"x64","filename":"f","url":"u","sha256":"00"})";
  struct Row {
    std::string text;
    std::string error;
  };
  // The column is that of the last character read when the fault shows. A missing field shows at
  // the closing brace: 14 characters of prefix, 110 of the good artifact, a comma and 85 of
  // no_size give 210. A duplicate key shows at its closing quote, before its value is read. In the
  // artifacts with a bad size, 122 characters come before the value, so "1.0" ends at 125 and "-1"
  // at 124.
  const Row rows[] = {
      {"{\"artifacts\":[" + good + "," + no_size + "]}", "missing field `size` at line 1 column 210"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"artifacts":[)" + good.substr(0, good.size() - 1) + R"(,"url":"v"}]})",
       "duplicate field `url` at line 1 column 129"},
      {R"({"pub_date":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"artifacts":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {"{\"artifacts\":[" + artifact_json("linux", "x64", "", "1.0") + "]}",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 125"},
      {"{\"artifacts\":[" + artifact_json("linux", "x64", "", "-1") + "]}",
       "invalid value: integer `-1`, expected u64 at line 1 column 124"},
      {"{\"artifacts\":[" + artifact_json("linux", "x64", "", "\"1\"") + "]}",
       "invalid type: string \"1\", expected u64 at line 1 column 125"},
      {"{\"artifacts\":[" + artifact_json("linux", "x64", "", "1e3") + "]}",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 125"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& r : rows) {
    auto m = manifest::Manifest::parse(r.text);
    ASSERT_FALSE(m.has_value()) << r.text;
    EXPECT_EQ(m.error(), "invalid latest.json: " + r.error) << r.text;
  }
}

// Only one JSON object is a manifest, and only objects are artifacts: the array form the
// record reader also knows is refused.
TEST(ManifestTest, AnythingButOneObjectIsInvalid) {
  const std::string good = artifact_json("linux", "x64");
  // Seven values in the order of the required fields, so nothing but the array form can be the
  // reason for refusing it.
  const std::string as_array = R"(["quarnd","linux","x64","f","u","00",1])";
  struct Row {
    std::string text;
    std::string error;  // "" parses
  };
  const Row rows[] = {
      {"{\"artifacts\":[" + good + "]}", ""},
      {" {} ", ""},
      {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"[null,null,[]]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"[[" + good + "]]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {R"("latest")", "invalid type: string \"latest\", expected struct Manifest at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected struct Manifest at line 1 column 1"},
      {"{\"artifacts\":[" + as_array + "]}", "invalid type: sequence, expected struct Artifact at line 1 column 15"},
      {"{\"artifacts\":[[" + good + "]]}", "invalid type: sequence, expected struct Artifact at line 1 column 15"},
  };
  for (const auto& r : rows) {
    auto m = manifest::Manifest::parse(r.text);
    if (r.error.empty()) {
      EXPECT_TRUE(m.has_value()) << r.text << ": " << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << r.text;
      EXPECT_EQ(m.error(), "invalid latest.json: " + r.error) << r.text;
    }
  }
}

TEST(ManifestTest, PlainHttpUpdateUrlOnlyForALoopbackHost) {
  const std::pair<std::string, bool> rows[] = {
      {"https://releases.example/latest.json", true},
      {"http://127.0.0.1:9/l.json", true},
      {"http://127.9.9.9/l.json", true},
      {"HTTP://localhost:8080/l.json", true},
      {"http://[::1]:80/l.json", true},
      {"http://releases.example/latest.json", false},
      {"Http://10.0.0.1/latest.json", false},
      {"http://127.0.0.1.example/l.json", false},
      {"http://[::2]/l.json", false},
      // libcurl reads one slash, or three, after the scheme as two.
      {"http:/127.0.0.1:9/l.json", true},
      {"http:/releases.example/latest.json", false},
      {"HTTP:/releases.example/latest.json", false},
  };
  for (const auto& [url, ok] : rows) {
    scratch::Env env;
    env.set("QUARN_UPDATE_URL", url);
    auto got = quarn_update::checked_manifest_url();
    if (ok) {
      // An accepted URL comes back as it was written, even with a single slash after the scheme.
      EXPECT_EQ(got, url);
    } else {
      ASSERT_FALSE(got.has_value()) << url;
      EXPECT_EQ(got.error(),
                "QUARN_UPDATE_URL " + url + ": plain http is accepted only for a loopback host (use https)");
    }
  }
}

TEST(ManifestTest, PrintableEscapesControlCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {"99.0.0\x1b]0;PWNED\x07\x1b[2J", "99.0.0\\x1b]0;PWNED\\x07\\x1b[2J"},
      {"a\tb\nc\rd\x7f", "a\\x09b\\x0ac\\x0dd\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u{9b}31m"},
      {"plain 0.9.0 \u2026 \u00e9", "plain 0.9.0 \u2026 \u00e9"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(quarn_update::printable(in), out);
}

TEST(ManifestTest, SelectsTheFirstArtifactOfThisBuild) {
  // The rows below name linux as the matching system, so on another one they would fail for the
  // wrong reason.
  ASSERT_EQ(quarn_update::os_name(), "linux");
  struct Row {
    std::vector<std::string> artifacts;
    std::optional<std::string> chosen_version;
  };
  // Matching is exact: neither x86_64, Linux nor a leading space is normalised. The version serves
  // as a tag that tells which of several matching entries was taken.
  const Row rows[] = {
      {{artifact_json("linux", "x64", R"(,"version":"1")"), artifact_json("linux", "x64", R"(,"version":"2")")}, "1"},
      {{artifact_json("linux", "x86_64"), artifact_json("Linux", "x64"), artifact_json("macos", "x64")}, std::nullopt},
      {{artifact_json("linux", "arm64"), artifact_json("linux", "x64", R"(,"version":"3")")}, "3"},
      {{artifact_json(" linux", "x64")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& r : rows) {
    std::string text = R"({"artifacts":[)";
    for (std::size_t i = 0; i < r.artifacts.size(); ++i) text += (i ? "," : "") + r.artifacts[i];
    text += "]}";
    auto m = manifest::Manifest::parse(text);
    ASSERT_TRUE(m.has_value()) << m.error();
    auto a = manifest::select_artifact(*m);
    EXPECT_EQ(a.has_value(), r.chosen_version.has_value()) << text;
    if (a && r.chosen_version) {
      EXPECT_EQ(a->version, r.chosen_version) << text;
    }
  }
}

TEST(ManifestTest, CandidateVersionFallsBackToTheManifestThenZero) {
  manifest::Manifest m;
  manifest::Artifact a;
  // With no version anywhere the candidate is "0", which is not newer than 0.8.5, so a manifest
  // without versions offers no update.
  EXPECT_EQ(manifest::candidate_version(m, a), "0");
  EXPECT_FALSE(manifest::is_newer(manifest::candidate_version(m, a), "0.8.5"));
  m.version = "0.8.0";
  EXPECT_EQ(manifest::candidate_version(m, a), "0.8.0");
  a.version = "0.9.0";
  EXPECT_EQ(manifest::candidate_version(m, a), "0.9.0");
  // An empty version is still a present one and does not fall back to the manifest's 0.8.0. It is
  // not newer than 0.8.5 either, as the is_newer table shows.
  a.version = "";
  EXPECT_EQ(manifest::candidate_version(m, a), "");
}

TEST(ManifestTest, ManifestUrlTrimsTheOverride) {
  // A value that is blank after trimming, or not valid UTF-8, counts as no override and gives the
  // default URL.
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {std::nullopt, "https://releases.quarn.example/releases/latest.json"},
      {" \t\n", "https://releases.quarn.example/releases/latest.json"},
      {"", "https://releases.quarn.example/releases/latest.json"},
      {"\xff", "https://releases.quarn.example/releases/latest.json"},
      {"http://127.0.0.1:9/l.json\n", "http://127.0.0.1:9/l.json"},
  };
  for (const auto& [value, url] : rows) {
    scratch::Env env;
    if (value) env.set("QUARN_UPDATE_URL", *value);
    else env.unset("QUARN_UPDATE_URL");
    EXPECT_EQ(quarn_update::manifest_url(), url) << value.value_or("<unset>");
  }
}

TEST(ManifestTest, AutoUpdateSwitch) {
  // The switch is on unless the value is one of the off words, compared after trimming, Unicode
  // spaces included, and without regard to case. An unrecognised word such as "disable" therefore
  // leaves updates on.
  const std::pair<std::optional<std::string_view>, bool> rows[] = {
      {std::nullopt, true}, {"1", true},     {"yes", true},      {"", true},    {"disable", true},
      {"0", false},         {" OFF ", false}, {"False", false},   {"no", false}, {"\u00a0No\u00a0", false},
      {"n0", true},
  };
  for (const auto& [value, on] : rows) {
    EXPECT_EQ(quarn_update::auto_update_from(value), on) << value.value_or("<unset>");
  }
}
