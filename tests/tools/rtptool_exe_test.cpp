// Runs rtptool.exe under Wine the way a release engineer does in a console:
// Windows paths, the host tool's trees, commands, messages and exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "rtp/engine.h"
#include "support.h"

using namespace rtptest;
namespace stdfs = std::filesystem;

namespace {

struct ToolRun {
  int code = -1;
  std::string out;  // stdout and stderr together, Windows line ends made '\n'
};

std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

const std::string kKeys = backslashed(RTP_KEYS_DIR);
const std::string kSign = " --key " + quote(kKeys + "\\test-release-key.pem");
const std::string kTrust = " --trust " + quote(kKeys + "\\test-release-key.pub.pem");

// stdout and stderr through one pipe, as a script sees them.
ToolRun rtptool(const std::string& args) {
  ToolRun r;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return r;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  std::string command = quote(backslashed(RTPTOOL)) + " " + args;
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) r.out.append(buf, n);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    r.code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(readEnd);
  for (std::size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
  return r;
}

void setVariable(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

// The host tool's tests' trees, below a folder with a drive letter and
// backslashes: C:\users\...\Temp\rtptest-...\old.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(t.path().find('/'), std::string::npos);
    ASSERT_EQ(t.path()[1], ':');
    writeFile(t.sub("old\\Velmora.exe"), executableLike(200000, 1));
    Bytes changed = executableLike(200000, 1);
    for (std::size_t i = 1000; i < 3000; ++i) changed[i] ^= 0x5a;
    writeFile(t.sub("new\\Velmora.exe"), changed);
    writeFile(t.sub("old\\readme.txt"), "7");
    writeFile(t.sub("new\\readme.txt"), "8");
    writeFile(t.sub("new\\tax\\2027.tbl"), "rates");
    stdfs::copy(t.sub("old"), t.sub("tree"), stdfs::copy_options::recursive);
    patch = t.sub("r7r8s.rtp");
  }
  std::string make(const std::string& extra = kSign) {
    return "make " + quote(t.sub("old")) + " " + quote(t.sub("new")) + " " + quote(patch) + extra;
  }
  TempDir t;
  std::string patch;
};

}  // namespace

TEST(ToolUsage, HelpListsEveryCommandAndExitCode) {
  ToolRun h = rtptool("--help");
  EXPECT_EQ(h.code, 0);
  for (const char* s :
       {"make OLD NEW PATCH [--key PRIVATE]", "sign PATCH --key PRIVATE", "keygen PRIVATE PUBLIC",
        "list PATCH [--trust PUBLIC]", "verify PATCH TREE --trust PUBLIC", "--backup",
        "recover TREE", "release DESCRIPTION", "--passphrase-env VAR", "--passphrase-file FILE",
        "PEM private key file (PKCS#8", " 0  success", " 5  tree does not fit",
        " 8  rollback failed", "10  not signed", "20  make failed", "21  key failed",
        "22  a release check failed"})
    EXPECT_NE(h.out.find(s), std::string::npos) << s;
  EXPECT_EQ(h.out.find("OpenSSL"), std::string::npos) << "no OpenSSL providers on Windows";
  EXPECT_EQ(rtptool("").code, 1);
  EXPECT_EQ(rtptool("frobnicate").code, 1);
  EXPECT_EQ(rtptool("make onlyone").code, 1);
  EXPECT_EQ(rtptool("apply a").code, 1);
}

TEST_F(Tool, MakeListVerifyApplyWithWindowsPaths) {
  ToolRun m = rtptool(make());
  ASSERT_EQ(m.code, 0) << m.out;
  EXPECT_NE(m.out.find(patch + ": 1 added, 2 modified"), std::string::npos) << m.out;
  // Made again over the first: the same bytes but for the signature.
  const Bytes first = readBytes(patch);
  ASSERT_EQ(rtptool(make(" ")).code, 0);
  EXPECT_EQ(readBytes(patch).size(), first.size());
  ASSERT_EQ(rtptool(make()).code, 0);

  ToolRun l = rtptool("list " + quote(patch) + kTrust);
  ASSERT_EQ(l.code, 0) << l.out;
  for (const char* s : {"signed by key c045a0061f66c0e85da9bcc6fe5848b0: signature valid",
                        "modify  Velmora.exe", "delta", "mkdir   tax", "add     tax/2027.tbl"})
    EXPECT_NE(l.out.find(s), std::string::npos) << s << "\n" << l.out;

  ToolRun v = rtptool("verify " + quote(patch) + " " + quote(t.sub("tree")) + kTrust);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("4 to change, 0 already done"), std::string::npos) << v.out;

  ToolRun a = rtptool("apply " + quote(patch) + " " + quote(t.sub("tree")) + " --backup" + kTrust);
  ASSERT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(treeDiff(snapshot(t.sub("tree")),
                     [&] {
                       Snapshot want = snapshot(t.sub("new"));
                       want["backup"] = "<dir>";
                       want["backup/Velmora.exe"] = snapshot(t.sub("old"))["Velmora.exe"];
                       want["backup/readme.txt"] = "7";
                       return want;
                     }()),
            "");
  EXPECT_EQ(a.out.find('\r'), std::string::npos) << "progress bar drawn on a pipe";

  ToolRun again = rtptool("verify " + quote(patch) + " " + quote(t.sub("tree")) + kTrust);
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("0 to change, 4 already done"), std::string::npos) << again.out;
}

TEST_F(Tool, FailuresHaveTheirOwnExitCodes) {
  ASSERT_EQ(rtptool(make()).code, 0);
  writeFile(t.sub("tree\\readme.txt"), "pro");
  ToolRun v = rtptool("verify " + quote(patch) + " " + quote(t.sub("tree")) + kTrust);
  EXPECT_EQ(v.code, 5);
  EXPECT_NE(v.out.find("MISMATCH modify  readme.txt"), std::string::npos) << v.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + " " + quote(t.sub("tree")) + kTrust).code, 5);
  EXPECT_EQ(readBytes(t.sub("tree\\readme.txt")), (Bytes{'p', 'r', 'o'}));

  EXPECT_EQ(rtptool("list " + quote(t.sub("none.rtp"))).code, 2);
  EXPECT_EQ(rtptool("apply " + quote(t.sub("none.rtp")) + " " + quote(t.sub("tree")) + kTrust).code,
            2);
  Bytes cut = readBytes(patch);
  cut.resize(cut.size() - 5);
  writeFile(t.sub("cut.rtp"), cut);
  ToolRun c = rtptool("list " + quote(t.sub("cut.rtp")));
  EXPECT_EQ(c.code, 3);
  EXPECT_NE(c.out.find("truncated"), std::string::npos) << c.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + " " + quote(t.sub("nowhere")) + kTrust).code, 1);
  ToolRun m = rtptool("make " + quote(t.sub("missing")) + " " + quote(t.sub("new")) + " " +
                      quote(t.sub("x.rtp")));
  EXPECT_EQ(m.code, 20);
  EXPECT_NE(m.out.find("not found"), std::string::npos) << m.out;
  // A file that another program holds open without sharing: nothing changes.
  const HANDLE held = CreateFileA(t.sub("tree\\Velmora.exe").c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  writeFile(t.sub("tree\\readme.txt"), "7");
  const Snapshot before = snapshot(t.sub("old"));
  ToolRun busy = rtptool("apply " + quote(patch) + " " + quote(t.sub("tree")) + kTrust);
  CloseHandle(held);
  EXPECT_EQ(busy.code, 6) << busy.out;
  EXPECT_EQ(treeDiff(snapshot(t.sub("tree")), before), "");
}

TEST_F(Tool, RecoverRollsBackAnInterruptedApplyAndSaysSo) {
  ASSERT_EQ(rtptool(make()).code, 0);
  auto real = rtp::makeNativeFileSystem();
  FaultyFs power(*real);
  power.crashAt = 8;  // past the journal's start, before the commit
  ASSERT_FALSE(rtp::applyPatch(power, patch, t.sub("tree"), trustTestKey()).ok());
  ASSERT_TRUE(exists(t.sub("tree\\rtpatch.journal")));

  ToolRun r = rtptool("recover " + quote(t.sub("tree")));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rolled back"), std::string::npos) << r.out;
  EXPECT_EQ(treeDiff(snapshot(t.sub("tree")), snapshot(t.sub("old"))), "");
  ToolRun again = rtptool("recover " + quote(t.sub("tree")));
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("no interrupted patch"), std::string::npos) << again.out;
  EXPECT_EQ(rtptool("recover " + quote(t.sub("nowhere"))).code, 1);
}

// Keys through CNG: generated, encrypted, read back, signing and refusing.
TEST_F(Tool, KeygenSignAndTrust) {
  const std::string key = quote(t.sub("k.pem")), pub = quote(t.sub("k.pub.pem"));
  const std::string tree = " " + quote(t.sub("tree"));
  setVariable("RTPTEST_PASS", nullptr);
  ToolRun g = rtptool("keygen " + key + " " + pub + " --passphrase-env RTPTEST_PASS");
  EXPECT_EQ(g.code, 21) << "the variable is not set: " << g.out;
  EXPECT_FALSE(exists(t.sub("k.pem")));
  setVariable("RTPTEST_PASS", "horse battery");
  g = rtptool("keygen " + key + " " + pub + " --passphrase-env RTPTEST_PASS");
  ASSERT_EQ(g.code, 0) << g.out;
  EXPECT_NE(g.out.find("(encrypted)"), std::string::npos) << g.out;
  ASSERT_NE(g.out.find("key id "), std::string::npos) << g.out;
  const std::string id = g.out.substr(g.out.find("key id ") + 7, 32);
  const std::string pem = [&] {
    const Bytes b = readBytes(t.sub("k.pem"));
    return std::string(b.begin(), b.end());
  }();
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_EQ(pem.find('\r'), std::string::npos) << "the host's PEM line ends";
  EXPECT_EQ(rtptool("keygen " + key + " " + quote(t.sub("other.pub.pem"))).code, 21)
      << "never over a key";
  EXPECT_EQ(readBytes(t.sub("k.pem")), Bytes(pem.begin(), pem.end()));

  // Made unsigned: listed as such, refused by verify and apply.
  ToolRun m = rtptool(make(""));
  ASSERT_EQ(m.code, 0) << m.out;
  EXPECT_NE(m.out.find("unsigned"), std::string::npos) << m.out;
  EXPECT_NE(rtptool("list " + quote(patch)).out.find("\nunsigned\n"), std::string::npos);
  EXPECT_EQ(rtptool("verify " + quote(patch) + tree).code, 1) << "no key to trust";
  ToolRun v = rtptool("verify " + quote(patch) + tree + " --trust " + pub);
  EXPECT_EQ(v.code, 10);
  EXPECT_NE(v.out.find("not signed by the release key: patch is not signed"), std::string::npos)
      << v.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + tree + " --trust " + pub).code, 10);

  // Signed in place, with the passphrase from a file (Windows line end).
  EXPECT_EQ(rtptool("sign " + quote(patch) + " --key " + key).code, 21)
      << "encrypted key without passphrase";
  writeFile(t.sub("wrong.txt"), "horse\r\n");
  EXPECT_EQ(rtptool("sign " + quote(patch) + " --key " + key + " --passphrase-file " +
                    quote(t.sub("wrong.txt")))
                .code,
            21);
  writeFile(t.sub("pass.txt"), "horse battery\r\n");
  ToolRun s = rtptool("sign " + quote(patch) + " --key " + key + " --passphrase-file " +
                      quote(t.sub("pass.txt")));
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_NE(s.out.find("signed by key " + id), std::string::npos) << s.out;
  EXPECT_EQ(rtptool("sign " + quote(patch) + kSign).code, 21) << "already signed";
  EXPECT_FALSE(exists(patch + ".sign-part"));

  ToolRun l = rtptool("list " + quote(patch) + " --trust " + pub);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_NE(l.out.find("signed by key " + id + ": signature valid"), std::string::npos) << l.out;
  EXPECT_EQ(rtptool("list " + quote(patch) + kTrust).code, 10);
  EXPECT_EQ(rtptool("apply " + quote(patch) + tree + kTrust).code, 10);
  EXPECT_EQ(readBytes(t.sub("tree\\readme.txt")), (Bytes{'7'}));
  ToolRun a = rtptool("apply " + quote(patch) + tree + " --trust " + pub);
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(readBytes(t.sub("tree\\readme.txt")), (Bytes{'8'}));

  // An unencrypted pair signs too; keys that cannot serve are refused.
  ASSERT_EQ(
      rtptool("keygen " + quote(t.sub("plain.pem")) + " " + quote(t.sub("plain.pub.pem"))).code, 0);
  EXPECT_EQ(rtptool(make(" --key " + quote(t.sub("plain.pem")))).code, 0);
  EXPECT_EQ(rtptool("list " + quote(patch) + " --trust " + quote(t.sub("plain.pub.pem"))).code, 0);
  EXPECT_EQ(rtptool("verify " + quote(patch) + tree + " --trust " + key).code, 21)
      << "a private key file";
  writeFile(t.sub("junk.pem"), "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(rtptool(make(" --key " + quote(t.sub("junk.pem")))).code, 21);
  setVariable("RTPTEST_PASS", "wrong");
  ToolRun w = rtptool("make " + quote(t.sub("old")) + " " + quote(t.sub("new")) + " " +
                      quote(t.sub("w.rtp")) + " --key " + key + " --passphrase-env RTPTEST_PASS");
  EXPECT_EQ(w.code, 21) << w.out;
  EXPECT_FALSE(exists(t.sub("w.rtp")));
  setVariable("RTPTEST_PASS", nullptr);
}

// A two-edition release described with Windows paths: a drive-letter key and
// backslashed trees, resolved against the description's folder.
TEST_F(Tool, ReleaseMakesAndChecksEveryPatch) {
  for (const char* edition : {"standard", "pro"}) {
    const std::string r7 = std::string("7-") + edition, r8 = std::string("8-") + edition;
    Bytes program = executableLike(60000, edition[0]);
    writeFile(t.sub(r7 + "\\app.exe"), program);
    for (std::size_t i = 500; i < 900; ++i) program[i] ^= 0x33;
    writeFile(t.sub(r8 + "\\app.exe"), program);
    writeFile(t.sub(r7 + "\\edition.txt"), edition);
    writeFile(t.sub(r8 + "\\edition.txt"), std::string(edition) + " 8");
    writeFile(t.sub(r7 + "\\tax.dat"), "rates 7");
    writeFile(t.sub(r8 + "\\tax.dat"), "rates 8");
    for (const char* r : {"7-", "8-"}) {
      stdfs::copy(t.sub(r + std::string(edition)), t.sub(r + std::string(edition) + "-part"),
                  stdfs::copy_options::recursive);
      stdfs::remove(t.sub(r + std::string(edition) + "-part\\tax.dat"));
    }
  }
  writeFile(t.sub("tax-old\\tax.dat"), "rates 7");
  writeFile(t.sub("tax-new\\tax.dat"), "rates 8");
  const std::string description =
      "[release]\n"
      "key = " +
      kKeys +
      "\\test-release-key.pem\n"
      "trust = " +
      kKeys +
      "\\test-release-key.pub.pem\n"
      "output = out\\patches\n"
      "[installation standard]\nold = 7-standard\nnew = 8-standard\n"
      "[installation pro]\nold = 7-pro\nnew = 8-pro\n"
      "[patch r7r8s]\nold = 7-standard-part\nnew = 8-standard-part\nfits = standard\nrefuses = "
      "pro\n"
      "[patch r7r8p]\nold = 7-pro-part\nnew = 8-pro-part\nfits = pro\nrefuses = standard\n"
      "[patch taxtbl]\nold = tax-old\nnew = tax-new\nfits = standard, pro\n";
  writeFile(t.sub("release.ini"), description);
  ToolRun r = rtptool("release " + quote(t.sub("release.ini")));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("release: the patches in " + t.sub("out\\patches") + " hold every check"),
            std::string::npos)
      << r.out;
  for (const char* name : {"r7r8s", "r7r8p", "taxtbl"})
    EXPECT_EQ(
        rtptool("list " + quote(t.sub("out\\patches\\" + std::string(name) + ".rtp")) + kTrust)
            .code,
        0)
        << name;

  // A pro installation that the patches do not lead to.
  writeFile(t.sub("8-pro\\edition.txt"), "pro 8.1");
  r = rtptool("release " + quote(t.sub("release.ini")));
  EXPECT_EQ(r.code, 22) << r.out;
  EXPECT_NE(r.out.find("FAIL  pro: the chain ends at"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("differs edition.txt"), std::string::npos) << r.out;
}
