// rtptool release on a small two-edition release: a sound one passes, and
// each kind of planted mistake is caught and named.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "support.h"

using namespace rtptest;
namespace stdfs = std::filesystem;

namespace {

struct ToolResult {
  int code = -1;
  std::string out;
};

ToolResult release(const std::string& description) {
  ToolResult r;
  std::FILE* p = popen((std::string(RTPTOOL) + " release '" + description + "' 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Release : public ::testing::Test {
 protected:
  // Release 7 and 8 of both editions, and the part trees of each patch, as
  // a careful release engineer lays them out.
  void SetUp() override {
    for (const char* edition : {"standard", "pro"}) {
      const std::uint64_t seed = edition[0] == 's' ? 1 : 2;
      const std::string r7 = std::string("r7-") + edition + "/",
                        r8 = std::string("r8-") + edition + "/";
      Bytes program = executableLike(60000, seed);
      put(r7 + "app.exe", program);
      for (std::size_t i = 500; i < 900; ++i) program[i] ^= 0x33;
      put(r8 + "app.exe", program);
      put(r7 + "edition.txt", edition);
      put(r8 + "edition.txt", std::string(edition) + " 8");
      put(r8 + "forms/quote.frm", "quote");
      for (const char* r : {"r7-", "r8-"}) {
        put(r + std::string(edition) + "/shared/config.ini",
            r[1] == '7' ? "release=7" : "release=8");
        put(r + std::string(edition) + "/tax.dat", r[1] == '7' ? "rates 7" : "rates 8");
      }
      const std::string part = edition[0] == 's' ? "s" : "p";
      copyWithout("r7-" + std::string(edition), part + "-old");
      copyWithout("r8-" + std::string(edition), part + "-new");
    }
    put("post-old/shared/config.ini", "release=7");
    put("post-new/shared/config.ini", "release=8");
    put("tax-old/tax.dat", "rates 7");
    put("tax-new/tax.dat", "rates 8");
  }

  void put(const std::string& rel, const std::string& text) {
    put(rel, Bytes(text.begin(), text.end()));
  }
  void put(const std::string& rel, const Bytes& bytes) {
    stdfs::create_directories(stdfs::path(t.sub(rel)).parent_path());
    writeFile(t.sub(rel), bytes);
  }
  // The edition patches leave the shared patches' files alone.
  void copyWithout(const std::string& from, const std::string& to) {
    stdfs::copy(t.sub(from), t.sub(to), stdfs::copy_options::recursive);
    stdfs::remove_all(t.sub(to + "/shared"));
    stdfs::remove(t.sub(to + "/tax.dat"));
  }

  // The description, with any patch's trees or lists replaced: {"r7r8s.old", "x"}.
  std::string describe(const std::map<std::string, std::string>& change = {}) {
    auto v = [&](const std::string& key, const std::string& value) {
      const auto found = change.find(key);
      return found == change.end() ? value : found->second;
    };
    std::string d =
        "# test release\n[release]\nkey = " + std::string(RTP_KEYS_DIR) +
        "/test-release-key.pem\ntrust = " + RTP_KEYS_DIR +
        "/test-release-key.pub.pem\noutput = out\nproduct = Velmora\nfrom = 7\nto = 8\n\n";
    d += "[installation standard]\nold = r7-standard\nnew = r8-standard\n";
    d += "[installation pro]\nold = r7-pro\nnew = r8-pro\n";
    const char* patches[][5] = {{"r7r8s", "s-old", "s-new", "standard", "pro"},
                                {"r7r8p", "p-old", "p-new", "pro", "standard"},
                                {"postpatch", "post-old", "post-new", "standard, pro", ""},
                                {"taxtbl", "tax-old", "tax-new", "standard pro", ""}};
    for (const auto& p : patches) {
      const std::string n = p[0];
      d += "\n[patch " + n + "]\nold = " + v(n + ".old", p[1]) + "\nnew = " + v(n + ".new", p[2]) +
           "\nfits = " + v(n + ".fits", p[3]) + "\n";
      const std::string refuses = v(n + ".refuses", p[4]);
      if (!refuses.empty()) d += "refuses = " + refuses + "\n";
    }
    writeFile(t.sub("release.ini"), d);
    return t.sub("release.ini");
  }

  TempDir t;
};

}  // namespace

TEST_F(Release, SoundReleasePassesEveryCheck) {
  const Snapshot before = snapshot(t.path() + "/r7-pro");
  const ToolResult r = release(describe());
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* line :
       {"r7r8s.rtp", "r7r8p.rtp", "postpatch.rtp", "taxtbl.rtp",
        "ok    standard: the chain ends at", "(via r7r8s.rtp)", "(via r7r8p.rtp)",
        "ok    pro: the chain applied twice changes nothing the second time",
        "ok    r7r8s.rtp refuses pro with nothing changed",
        "ok    r7r8p.rtp refuses standard with nothing changed", "signed with the TEST key"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
  EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
  for (const char* name : {"r7r8s", "r7r8p", "postpatch", "taxtbl"})
    EXPECT_TRUE(exists(t.sub("out/" + std::string(name) + ".rtp")));
  EXPECT_EQ(treeDiff(snapshot(t.path() + "/r7-pro"), before), "") << "the checks work on copies";

  // The made patches are signed: the ordinary commands take them.
  const std::string trust = " --trust " + std::string(RTP_KEYS_DIR) + "/test-release-key.pub.pem";
  // And they are signed for the release: what the updater's library requires.
  const std::string verify = std::string(RTPTOOL) + " verify " + t.sub("out/r7r8p.rtp") + " " +
                             t.sub("r7-pro") + trust + " >/dev/null 2>&1";
  EXPECT_EQ(std::system((verify + " --product Velmora --name R7R8P --from 7 --to 8").c_str()), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((verify + " --name r7r8s").c_str())), 11);
  EXPECT_EQ(WEXITSTATUS(std::system((verify + " --to 9").c_str())), 11);
}

TEST_F(Release, SharedPatchMadeAgainstTheWrongTree) {
  put("post-old-wrong/shared/config.ini", "release=6");
  const ToolResult r = release(describe({{"postpatch.old", "post-old-wrong"}}));
  EXPECT_EQ(r.code, 22) << r.out;
  EXPECT_TRUE(has(r.out, "FAIL  standard: the chain ends at")) << r.out;
  EXPECT_TRUE(has(r.out, "postpatch.rtp does not apply after r7r8s.rtp: wrong installation"))
      << r.out;
  EXPECT_TRUE(has(r.out, "FAIL  pro: the chain ends at")) << r.out;
  EXPECT_TRUE(has(r.out, "rtptool: release check failed: standard: the chain ends at")) << r.out;
}

TEST_F(Release, EditionPatchThatFitsBothEditions) {
  // Made from trees holding only what the editions share: nothing tells them apart.
  put("s-common-old/forms/letter.frm", "letter");
  put("s-common-new/forms/letter.frm", "letter 8");
  put("r7-standard/forms/letter.frm", "letter");
  put("r8-standard/forms/letter.frm", "letter 8");
  put("r7-pro/forms/letter.frm", "letter");
  put("r8-pro/forms/letter.frm", "letter 8");
  const ToolResult r =
      release(describe({{"r7r8s.old", "s-common-old"}, {"r7r8s.new", "s-common-new"}}));
  EXPECT_EQ(r.code, 22) << r.out;
  EXPECT_TRUE(has(r.out, "FAIL  r7r8s.rtp refuses pro with nothing changed: it applied")) << r.out;
  EXPECT_TRUE(has(r.out, "r7r8s.rtp applied to pro, which it should refuse")) << r.out;
}

TEST_F(Release, ChainThatMissesTheNewRelease) {
  // The engineer forgot the new form in the standard edition's part tree.
  stdfs::remove_all(t.sub("s-new/forms"));
  const ToolResult r = release(describe());
  EXPECT_EQ(r.code, 22) << r.out;
  EXPECT_TRUE(has(r.out, "FAIL  standard: the chain ends at " + t.sub("r8-standard") +
                             " (via r7r8s.rtp): after the chain: missing forms"))
      << r.out;
  EXPECT_TRUE(has(r.out, "ok    pro: the chain ends at")) << r.out;
}

TEST_F(Release, EditionPatchThatFitsNoInstallation) {
  put("p-old/edition.txt", "enterprise");
  const ToolResult r = release(describe());
  EXPECT_EQ(r.code, 22) << r.out;
  EXPECT_TRUE(
      has(r.out, "FAIL  pro: the chain ends at " + t.sub("r8-pro") + ": no edition patch fits pro"))
      << r.out;
}

TEST_F(Release, DescriptionMistakesNameTheirLine) {
  const std::map<std::map<std::string, std::string>, std::string> cases = {
      {{{"r7r8s.refuses", ""}, {"r7r8s.fits", "standard pro"}},
       "edition patch r7r8p after a shared patch"},
      {{{"r7r8s.refuses", ""}}, "shared patch r7r8s must fit every installation"},
      {{{"postpatch.fits", "standard"}}, "shared patch postpatch must fit every installation"},
      {{{"r7r8s.refuses", "enterprise"}}, "patch r7r8s names no installation 'enterprise'"},
      {{{"r7r8p.refuses", "pro"}}, "patch r7r8p both fits and refuses pro"},
      {{{"r7r8p.old", ""}}, "patch r7r8p needs 'old ='"},
  };
  for (const auto& [change, message] : cases) {
    const ToolResult r = release(describe(change));
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_TRUE(has(r.out, message)) << r.out;
  }
  writeFile(t.sub("typo.ini"), "[release]\noutput = out\n\n[patch x]\nolld = a\n");
  ToolResult r = release(t.sub("typo.ini"));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "typo.ini:5: unknown key 'olld' in a patch section")) << r.out;
  EXPECT_FALSE(exists(t.sub("out"))) << "nothing is made from a faulty description";
  writeFile(t.sub("unbound.ini"),
            "[release]\noutput = out\nfrom = 7\nto = 8\n[installation a]\nold = x\nnew = y\n");
  r = release(t.sub("unbound.ini"));
  EXPECT_TRUE(has(r.out, "unbound.ini:1: release needs 'product ='")) << r.out;
  EXPECT_EQ(release(t.sub("none.ini")).code, 1);
  // A key that cannot be opened stops the release before any patch is written.
  writeFile(t.sub("junk.pem"), "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  r = release(describe() + "' --key '" + t.sub("junk.pem"));
  EXPECT_EQ(r.code, 21) << r.out;
  EXPECT_TRUE(has(r.out, "rtptool: release failed: ")) << r.out;
  EXPECT_FALSE(exists(t.sub("out/r7r8s.rtp")) || exists(t.sub("out/r7r8s.rtp.part")));
}
