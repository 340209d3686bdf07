// rtptool as a release engineer or a script runs it, the same on the host and
// on Windows: commands, messages, exit codes and what they leave behind.
#include "rtp/engine.h"
#include "rtp/keyfile.h"
#include "rtptool_run.h"

using namespace rtptest;

TEST(ToolUsage, HelpListsEveryCommandAndExitCode) {
  ToolRun h = rtptool("--help");
  EXPECT_EQ(h.code, 0);
  for (const char* s : {"make OLD NEW PATCH [--key PRIVATE]",
                        "sign PATCH --key PRIVATE",
                        "keygen PRIVATE PUBLIC",
                        "list PATCH [--trust PUBLIC]",
                        "verify PATCH TREE --trust PUBLIC",
                        "--backup",
                        "recover TREE",
                        "release DESCRIPTION",
                        "--passphrase-env VAR",
                        "--passphrase-file FILE",
                        "PEM private key file",
                        " 0  success",
                        " 5  tree does not fit",
                        " 8  rollback failed",
                        "10  not signed",
                        "11  signed for another",
                        "--product NAME --name PATCHNAME",
                        "20  make failed",
                        "21  key failed",
                        "22  a release check failed"})
    EXPECT_NE(h.out.find(s), std::string::npos) << s;
  EXPECT_EQ(rtptool("").code, 1);
  EXPECT_EQ(rtptool("frobnicate").code, 1);
  EXPECT_EQ(rtptool("make onlyone").code, 1);
  EXPECT_EQ(rtptool("apply a").code, 1);
}

TEST_F(Tool, MakeListVerifyApply) {
  const std::string release = " --product Velmora --from 7 --to 8";
  ToolRun m = rtptool(make(kSign + release));
  ASSERT_EQ(m.code, 0) << m.out;
  EXPECT_NE(m.out.find(patch + ": 1 added, 2 modified"), std::string::npos) << m.out;
  // Made again over the first: the same bytes but for the signature.
  const Bytes first = readBytes(patch);
  ASSERT_EQ(rtptool(make(release)).code, 0);
  EXPECT_EQ(readBytes(patch).size(), first.size());
  ASSERT_EQ(rtptool(make(kSign + release)).code, 0);

  ToolRun l = rtptool("list " + quote(patch) + kTrust);
  ASSERT_EQ(l.code, 0) << l.out;
  for (const char* s :
       {"signed by key c045a0061f66c0e85da9bcc6fe5848b0: signature valid",
        "signed with the TEST key", "for product Velmora, patch r7r8s, release 7 to 8",
        "modify  Velmora.exe", "delta", "mkdir   tax", "add     tax/2027.tbl"})
    EXPECT_NE(l.out.find(s), std::string::npos) << s << "\n" << l.out;

  ToolRun v = rtptool("verify " + quote(patch) + " " + quote(at("tree")) + kTrust);
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("4 to change, 0 already done"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("signed with the TEST key"), std::string::npos) << v.out;

  ToolRun a = rtptool("apply " + quote(patch) + " " + quote(at("tree")) + " --backup" + kTrust +
                      release + " --name R7R8S");
  ASSERT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(treeDiff(snapshot(at("tree")),
                     [&] {
                       Snapshot want = snapshot(at("new"));
                       want["backup"] = "<dir>";
                       want["backup/Velmora.exe"] = snapshot(at("old"))["Velmora.exe"];
                       want["backup/readme.txt"] = "7";
                       return want;
                     }()),
            "");
  EXPECT_EQ(a.out.find('\r'), std::string::npos) << "progress bar drawn on a pipe";

  ToolRun again = rtptool("verify " + quote(patch) + " " + quote(at("tree")) + kTrust);
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("0 to change, 4 already done"), std::string::npos) << again.out;
}

TEST_F(Tool, FailuresHaveTheirOwnExitCodes) {
  ASSERT_EQ(rtptool(make()).code, 0);
  writeFile(at("tree/readme.txt"), "pro");
  ToolRun v = rtptool("verify " + quote(patch) + " " + quote(at("tree")) + kTrust);
  EXPECT_EQ(v.code, 5);
  EXPECT_NE(v.out.find("MISMATCH modify  readme.txt"), std::string::npos) << v.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + " " + quote(at("tree")) + kTrust).code, 5);
  EXPECT_EQ(readBytes(at("tree/readme.txt")), (Bytes{'p', 'r', 'o'}));
  // Held to what it is signed for before the tree is looked at: the name is
  // the file's, no product was given.
  ToolRun w = rtptool("apply " + quote(patch) + " " + quote(at("tree")) + kTrust + " --name r7r8p");
  EXPECT_EQ(w.code, 11) << w.out;
  EXPECT_NE(w.out.find("named 'r7r8s', not 'r7r8p'"), std::string::npos) << w.out;
  EXPECT_EQ(
      rtptool("verify " + quote(patch) + " " + quote(at("tree")) + kTrust + " --product Velmora")
          .code,
      11);
  EXPECT_EQ(rtptool(make(" --to")).code, 1) << "an option without its value";

  EXPECT_EQ(rtptool("list " + quote(at("none.rtp"))).code, 2);
  EXPECT_EQ(rtptool("apply " + quote(at("none.rtp")) + " " + quote(at("tree")) + kTrust).code, 2);
  Bytes cut = readBytes(patch);
  cut.resize(cut.size() - 5);
  writeFile(at("cut.rtp"), cut);
  ToolRun c = rtptool("list " + quote(at("cut.rtp")));
  EXPECT_EQ(c.code, 3);
  EXPECT_NE(c.out.find("truncated"), std::string::npos) << c.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + " " + quote(at("nowhere")) + kTrust).code, 1);
  ToolRun m =
      rtptool("make " + quote(at("missing")) + " " + quote(at("new")) + " " + quote(at("x.rtp")));
  EXPECT_EQ(m.code, 20);
  EXPECT_NE(m.out.find("not found"), std::string::npos) << m.out;
}

TEST_F(Tool, RecoverRollsBackAnInterruptedApplyAndSaysSo) {
  ASSERT_EQ(rtptool(make()).code, 0);
  auto real = rtp::makeNativeFileSystem();
  FaultyFs power(*real);
  power.crashAt = 8;  // past the journal's start, before the commit
  ASSERT_FALSE(rtp::applyPatch(power, patch, at("tree"), trustTestKey()).ok());
  ASSERT_TRUE(exists(at("tree/rtpatch.journal")));

  ToolRun r = rtptool("recover " + quote(at("tree")));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("rolled back"), std::string::npos) << r.out;
  EXPECT_EQ(treeDiff(snapshot(at("tree")), snapshot(at("old"))), "");
  ToolRun again = rtptool("recover " + quote(at("tree")));
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("no interrupted patch"), std::string::npos) << again.out;
  EXPECT_EQ(rtptool("recover " + quote(at("nowhere"))).code, 1);
}

// Keys generated, encrypted, read back, signing and refusing: OpenSSL on the
// host, CNG on Windows, the same files either way.
TEST_F(Tool, KeygenSignAndTrust) {
  const std::string key = quote(at("k.pem")), pub = quote(at("k.pub.pem"));
  const std::string tree = " " + quote(at("tree"));
  // No key in the clear unless asked for, no short passphrase, no empty variable.
  setVariable("RTPTEST_PASS", "horse bat");
  const std::pair<std::string, int> refused[] = {
      {"", 1}, {" --passphrase-env RTPTEST_PASS", 21}, {" --passphrase-env RTPTEST_UNSET", 21}};
  for (const auto& [options, code] : refused) {
    ToolRun g = rtptool("keygen " + key + " " + pub + options);
    EXPECT_EQ(g.code, code) << options << ": " << g.out;
    EXPECT_FALSE(exists(at("k.pem")) || exists(at("k.pub.pem"))) << options;
  }
  EXPECT_NE(rtptool("keygen " + key + " " + pub).out.find("--unencrypted"), std::string::npos);
  setVariable("RTPTEST_PASS", "horse battery");
  ToolRun g = rtptool("keygen " + key + " " + pub + " --passphrase-env RTPTEST_PASS");
  ASSERT_EQ(g.code, 0) << g.out;
  EXPECT_NE(g.out.find("(encrypted)"), std::string::npos) << g.out;
  ASSERT_NE(g.out.find("key id "), std::string::npos) << g.out;
  const std::string id = g.out.substr(g.out.find("key id ") + 7, 32);
  const std::string pem = [&] {
    const Bytes b = readBytes(at("k.pem"));
    return std::string(b.begin(), b.end());
  }();
  EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_EQ(pem.find('\r'), std::string::npos) << "one PEM line end on both platforms";
  EXPECT_EQ(rtptool("keygen " + key + " " + quote(at("other.pub.pem")) + " --unencrypted").code, 21)
      << "never over a key";
  EXPECT_EQ(readBytes(at("k.pem")), Bytes(pem.begin(), pem.end()));

  // Made unsigned: listed as such, refused by verify and apply.
  ToolRun m = rtptool(make(""));
  ASSERT_EQ(m.code, 0) << m.out;
  EXPECT_NE(m.out.find("unsigned"), std::string::npos) << m.out;
  EXPECT_NE(rtptool("list " + quote(patch)).out.find("\nunsigned\n"), std::string::npos);
  EXPECT_EQ(rtptool("verify " + quote(patch) + tree).code, 1) << "no key to trust";
  EXPECT_EQ(rtptool("apply " + quote(patch) + tree).code, 1) << "no key to trust";
  ToolRun v = rtptool("verify " + quote(patch) + tree + " --trust " + pub);
  EXPECT_EQ(v.code, 10);
  EXPECT_NE(v.out.find("not signed by the release key: patch is not signed"), std::string::npos)
      << v.out;
  EXPECT_EQ(rtptool("apply " + quote(patch) + tree + " --trust " + pub).code, 10);
  EXPECT_EQ(readBytes(at("tree/readme.txt")), (Bytes{'7'}));

  // A key file whose passphrase is hashed too few times: it signs, with a
  // warning, and wrong passphrases are tried on it (keygen's cost more).
  namespace keyfile = rtp::keyfile;
  const keyfile::PrivateKey test = keyfile::readPrivateKey(
      keyfile::readText(std::string(RTP_KEYS_DIR) + "/test-release-key.pem", "test key"), "",
      "test key", keyfile::platformPrimitives());
  const std::string weakKey = quote(at("weak.pem"));
  writeFile(at("weak.pem"),
            keyfile::writePrivateKey(test, "horse battery", keyfile::platformPrimitives(), 2048));

  // Signed in place, with the passphrase from a file written on Windows.
  EXPECT_EQ(rtptool("sign " + quote(patch) + " --key " + key).code, 21)
      << "encrypted key without passphrase";
  writeFile(at("wrong.txt"), "horse\r\n");
  EXPECT_EQ(rtptool("sign " + quote(patch) + " --key " + weakKey + " --passphrase-file " +
                    quote(at("wrong.txt")))
                .code,
            21);
  writeFile(at("pass.txt"), "horse battery\r\n");
  ToolRun s = rtptool("sign " + quote(patch) + " --key " + key + " --passphrase-file " +
                      quote(at("pass.txt")));
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_NE(s.out.find("signed by key " + id), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("warning"), std::string::npos) << "keygen's keys are hashed enough";
  EXPECT_EQ(rtptool("sign " + quote(patch) + kSign).code, 21) << "already signed";
  EXPECT_FALSE(exists(patch + ".sign-part"));

  ToolRun l = rtptool("list " + quote(patch) + " --trust " + pub);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_NE(l.out.find("signed by key " + id + ": signature valid"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("TEST key"), std::string::npos) << l.out;
  l = rtptool("list " + quote(patch) + kTrust);
  EXPECT_EQ(l.code, 10) << l.out;
  EXPECT_NE(l.out.find("signed by key " + id), std::string::npos) << l.out;
  EXPECT_EQ(rtptool("verify " + quote(patch) + tree + kTrust).code, 10);
  EXPECT_EQ(rtptool("apply " + quote(patch) + tree + kTrust).code, 10);
  EXPECT_EQ(readBytes(at("tree/readme.txt")), (Bytes{'7'}));
  ToolRun a = rtptool("apply " + quote(patch) + tree + " --trust " + pub);
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(readBytes(at("tree/readme.txt")), (Bytes{'8'}));

  // A test key in the clear signs too; keys that cannot serve are refused.
  g = rtptool("keygen " + quote(at("plain.pem")) + " " + quote(at("plain.pub.pem")) +
              " --unencrypted");
  ASSERT_EQ(g.code, 0) << g.out;
  EXPECT_NE(g.out.find("NOT encrypted"), std::string::npos) << g.out;
  EXPECT_EQ(rtptool(make(" --key " + quote(at("plain.pem")))).code, 0);
  EXPECT_EQ(rtptool("list " + quote(patch) + " --trust " + quote(at("plain.pub.pem"))).code, 0);
  EXPECT_EQ(rtptool("verify " + quote(patch) + tree + " --trust " + key).code, 21)
      << "a private key file";
  writeFile(at("junk.pem"), "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(rtptool(make(" --key " + quote(at("junk.pem")))).code, 21);
  ToolRun weak = rtptool(make(" --key " + weakKey + " --passphrase-env RTPTEST_PASS"));
  EXPECT_EQ(weak.code, 0) << weak.out;
  EXPECT_NE(weak.out.find("hashed only 2048 times"), std::string::npos) << weak.out;
  setVariable("RTPTEST_PASS", "wrong");
  ToolRun w = rtptool("make " + quote(at("old")) + " " + quote(at("new")) + " " +
                      quote(at("w.rtp")) + " --key " + weakKey + " --passphrase-env RTPTEST_PASS");
  EXPECT_EQ(w.code, 21) << w.out;
  EXPECT_NE(w.out.find("rtptool: make failed: "), std::string::npos) << w.out;
  EXPECT_FALSE(exists(at("w.rtp")) || exists(at("w.rtp.part")));
  setVariable("RTPTEST_PASS", nullptr);
}
