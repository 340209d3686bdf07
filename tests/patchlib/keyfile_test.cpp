// The key-file unit that both tools read and write keys with, on this
// platform's crypto (OpenSSL on hosts, CNG under Wine): files OpenSSL writes
// and reads, the passphrase and iteration rules, and damaged files, which
// must be refused without reading past their end.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#endif

#include <filesystem>
#include <functional>

#include "TestReleaseKey.h"
#include "rtp/keyfile.h"
#include "support.h"

int rtpFuzzReadKeyFile(const std::uint8_t* data, std::size_t size);

using namespace rtptest;
namespace keyfile = rtp::keyfile;
using keyfile::Bytes;

namespace {

const std::string kSeedPassphrase = "fuzzing passphrase";

std::string text(const std::string& path) {
  const Bytes b = readBytes(path);
  return std::string(b.begin(), b.end());
}

rtp::crypto::PublicKey testPoint() {
  rtp::crypto::PublicKey p;
  std::copy(std::begin(kTestReleaseKey), std::end(kTestReleaseKey), p.begin());
  return p;
}

// A DER builder for the damaged files.
Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);  // every case here is under 256 bytes
  out.push_back(static_cast<unsigned char>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes seq(std::initializer_list<Bytes> parts) {
  Bytes content;
  for (const Bytes& p : parts) content.insert(content.end(), p.begin(), p.end());
  return tlv(0x30, content);
}

// The parts of the three structures, sound unless a case changes them.
struct KeyParts {
  Bytes d = Bytes(32, 0x11);
  Bytes point = Bytes(66, 0);  // BIT STRING content: unused bits, 0x04, X, Y
  Bytes ecVersion = {1}, infoVersion = {0};
  Bytes algorithm = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  Bytes curve = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  Bytes pbes2 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d};
  Bytes pbkdf2 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};
  Bytes salt = Bytes(16, 0x5a), iterations = {0x03, 0xe8};  // 1000
  Bytes keyLength;                                          // absent
  Bytes prf = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09};
  Bytes cipher = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 42};
  Bytes iv = Bytes(16, 0x33);
  Bytes encrypted = Bytes(144, 0x77);

  KeyParts() {
    point[1] = 0x04;
    std::copy(kTestReleaseKey, kTestReleaseKey + 64, point.begin() + 2);
  }
  Bytes ecPrivateKey() const {
    return seq({tlv(0x02, ecVersion), tlv(0x04, d), tlv(0xa1, tlv(0x03, point))});
  }
  Bytes privateKeyInfo() const {
    return seq({tlv(0x02, infoVersion), seq({tlv(0x06, algorithm), tlv(0x06, curve)}),
                tlv(0x04, ecPrivateKey())});
  }
  Bytes encryptedInfo() const {
    const Bytes length = keyLength.empty() ? Bytes() : tlv(0x02, keyLength);
    const Bytes kdf = seq({tlv(0x06, pbkdf2), seq({tlv(0x04, salt), tlv(0x02, iterations), length,
                                                   seq({tlv(0x06, prf), tlv(0x05, {})})})});
    const Bytes scheme = seq({tlv(0x06, cipher), tlv(0x04, iv)});
    return seq({seq({tlv(0x06, pbes2), seq({kdf, scheme})}), tlv(0x04, encrypted)});
  }
  Bytes publicKeyInfo() const {
    return seq({seq({tlv(0x06, algorithm), tlv(0x06, curve)}), tlv(0x03, point)});
  }
};

enum Reader { kPkcs8, kEc, kEncrypted, kPublic };

// Throws what the reader throws.
void read(Reader reader, const Bytes& der) {
  switch (reader) {
    case kPkcs8:
      keyfile::readPrivateKeyInfo(der, "key.pem");
      break;
    case kEc:
      keyfile::readEcPrivateKey(der, "key.pem");
      break;
    case kEncrypted:
      keyfile::readEncryptedPrivateKeyInfo(der, "any passphrase", "key.pem",
                                           keyfile::platformPrimitives());
      break;
    case kPublic:
      keyfile::readSubjectPublicKeyInfo(der, "key.pem");
      break;
  }
}

Bytes build(Reader reader, const KeyParts& p) {
  return reader == kPkcs8       ? p.privateKeyInfo()
         : reader == kEc        ? p.ecPrivateKey()
         : reader == kEncrypted ? p.encryptedInfo()
                                : p.publicKeyInfo();
}

// What the reader says, or "read" when it accepts.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
    return "read";
  } catch (const rtp::KeyError& e) {
    return e.what();
  }
}

}  // namespace

TEST(KeyFile, ReadsWhatOpenSslWritesAndOpenSslReadsWhatItWrites) {
  keyfile::Primitives& crypto = keyfile::platformPrimitives();
  const keyfile::PrivateKey test =
      keyfile::readPrivateKey(text(RTP_KEYS_DIR "/test-release-key.pem"), "", "test key", crypto);
  ASSERT_TRUE(test.hasPoint);
  EXPECT_EQ(test.point, testPoint());
  EXPECT_EQ(test.iterations, 0u);
  EXPECT_EQ(keyfile::readPublicKey(text(RTP_KEYS_DIR "/test-release-key.pub.pem"), "pub"),
            testPoint());

  // The seeds: OpenSSL's encodings of the same key, SHA-1 and SHA-256, AES-128 and -256.
  const std::string seeds = RTP_KEYFILE_CORPUS_DIR;
  const keyfile::PrivateKey ec =
      keyfile::readPrivateKey(text(seeds + "/ec.pem"), "", "ec.pem", crypto);
  EXPECT_EQ(ec.d.bytes, test.d.bytes);
  const keyfile::PrivateKey sha256 = keyfile::readPrivateKey(
      text(seeds + "/encrypted-sha256.pem"), kSeedPassphrase, "encrypted-sha256.pem", crypto);
  EXPECT_EQ(sha256.d.bytes, test.d.bytes);
  EXPECT_EQ(sha256.iterations, 1000u);
  const keyfile::PrivateKey sha1 = keyfile::readEncryptedPrivateKeyInfo(
      readBytes(seeds + "/encrypted-sha1.der"), kSeedPassphrase, "encrypted-sha1.der", crypto);
  EXPECT_EQ(sha1.d.bytes, test.d.bytes);
  EXPECT_NE(outcome([&] {
              keyfile::readPrivateKey(text(seeds + "/encrypted-sha256.pem"), "fuzzing passphras",
                                      "encrypted-sha256.pem", crypto);
            }).find("wrong passphrase"),
            std::string::npos);

  // What this unit writes reads back as the same key, and OpenSSL reads it so too.
  for (const std::string passphrase : {"", "twelve chars"}) {
    SCOPED_TRACE(passphrase);
    const std::string pem = keyfile::writePrivateKey(test, passphrase, crypto, 1000);
    EXPECT_EQ(keyfile::readPrivateKey(pem, passphrase, "again", crypto).d.bytes, test.d.bytes);
#ifndef _WIN32
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key =
        PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    unsigned char point[65];
    std::size_t n = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &n),
              1);
    EVP_PKEY_free(key);
    EXPECT_TRUE(n == 65 && std::equal(point + 1, point + 65, testPoint().begin()));
#endif
  }
  const std::string pub = keyfile::writePublicKey(testPoint());
  EXPECT_EQ(pub, text(RTP_KEYS_DIR "/test-release-key.pub.pem")) << "written as OpenSSL writes";

  // A scalar with another key's point would sign under the wrong key id.
  TempDir d;
  rtp::generateKeyPair(d.sub("other.pem"), d.sub("other.pub.pem"), "");
  keyfile::PrivateKey mixed;
  mixed.d.bytes = test.d.bytes;
  mixed.point = rtp::readPublicKey(d.sub("other.pub.pem"));
  mixed.hasPoint = true;
  writeFile(d.sub("mixed.pem"), keyfile::writePrivateKey(mixed, "", crypto));
  EXPECT_NE(
      outcome([&] { rtp::SigningKey::load(d.sub("mixed.pem")); }).find("not its private key's"),
      std::string::npos);

#ifndef _WIN32  // Wine's CNG imports a point off the curve; Windows' refuses it
  // A point moved off the curve parses, but is no key to trust.
  rtp::crypto::PublicKey off = testPoint();
  off.back() ^= 1;
  writeFile(d.sub("off.pub.pem"), keyfile::writePublicKey(off));
  EXPECT_NE(outcome([&] { rtp::readPublicKey(d.sub("off.pub.pem")); }).find("no usable P-256"),
            std::string::npos);
#endif
}

TEST(KeyFile, PassphraseAndIterationRules) {
  // Characters, not bytes: "é" is two bytes in UTF-8.
  const std::pair<std::string, bool> passphrases[] = {
      {"", false},
      {"eleven char", false},
      {"twelve chars", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // six, in twelve bytes
      {std::string(12, ' '), true}};
  // Named, not bound: a lambda may not capture a structured binding in C++17.
  for (const auto& entry : passphrases) {
    const std::string& passphrase = entry.first;
    EXPECT_EQ(outcome([&] { keyfile::checkNewPassphrase(passphrase); }) == "read", entry.second)
        << passphrase;
  }

  const std::string weak = keyfile::weakKeyWarning("k.pem", 2048);
  EXPECT_NE(weak.find("k.pem"), std::string::npos) << weak;
  EXPECT_NE(weak.find("2048 times"), std::string::npos) << weak;
  EXPECT_EQ(keyfile::weakKeyWarning("k.pem", keyfile::kWeakIterations), "");
  EXPECT_EQ(keyfile::weakKeyWarning("k.pem", 0), "") << "not encrypted: nothing hashed";
}

// Every case is refused with a message naming the file; none reads past the
// end (the sanitizer runs of the fuzz target check the same code).
TEST(KeyFile, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    Reader reader;
    std::function<void(KeyParts&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"sound PKCS#8", kPkcs8, [](KeyParts&) {}, "read"},
      {"sound ECPrivateKey", kEc, [](KeyParts&) {}, "read"},
      {"sound public key", kPublic, [](KeyParts&) {}, "read"},
      // Past the checks, the made-up ciphertext decrypts to nothing sound.
      {"sound encrypted key", kEncrypted, [](KeyParts&) {}, "wrong passphrase"},
      {"PKCS#8 version 1", kPkcs8, [](KeyParts& p) { p.infoVersion = {1}; }, "malformed"},
      {"ECPrivateKey version 2", kEc, [](KeyParts& p) { p.ecVersion = {2}; }, "malformed"},
      {"negative version", kEc, [](KeyParts& p) { p.ecVersion = {0xff}; }, "malformed"},
      {"RSA, not EC", kPkcs8,
       [](KeyParts& p) { p.algorithm = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}; },
       "not a P-256"},
      {"P-384", kPublic,
       [](KeyParts& p) {
         p.curve = {0x2b, 0x81, 0x04, 0x00, 0x22};
       },
       "not a P-256"},
      {"scalar of 31 bytes", kEc, [](KeyParts& p) { p.d.pop_back(); }, "not a P-256"},
      {"compressed point", kPublic, [](KeyParts& p) { p.point[1] = 0x02; }, "no uncompressed"},
      {"point one byte short", kPublic, [](KeyParts& p) { p.point.pop_back(); }, "no uncompressed"},
      {"unused bits in the point", kEc, [](KeyParts& p) { p.point[0] = 1; }, "no uncompressed"},
      {"zero iterations", kEncrypted, [](KeyParts& p) { p.iterations = {0}; }, "0 times"},
      {"ten million and one iterations", kEncrypted,
       [](KeyParts& p) {
         p.iterations = {0x00, 0x98, 0x96, 0x81};
       },
       "damaged or hostile"},
      {"negative iterations", kEncrypted,
       [](KeyParts& p) {
         p.iterations = {0xff, 0xff};
       },
       "malformed"},
      {"iterations with a needless zero", kEncrypted,
       [](KeyParts& p) {
         p.iterations = {0x00, 0x03, 0xe8};
       },
       "malformed"},
      {"iterations in five bytes", kEncrypted,
       [](KeyParts& p) {
         p.iterations = {0x01, 0, 0, 0, 0};
       },
       "malformed"},
      {"PBES1, not PBES2", kEncrypted, [](KeyParts& p) { p.pbes2.back() = 0x03; }, "does not read"},
      {"scrypt, not PBKDF2", kEncrypted,
       [](KeyParts& p) { p.pbkdf2 = {0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x04, 0x0b}; },
       "does not read"},
      {"HMAC-SHA224", kEncrypted, [](KeyParts& p) { p.prf.back() = 0x08; }, "does not read"},
      {"DES-EDE3-CBC", kEncrypted,
       [](KeyParts& p) { p.cipher = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07}; },
       "does not read"},
      {"AES-256-GCM", kEncrypted, [](KeyParts& p) { p.cipher.back() = 46; }, "does not read"},
      {"iv of 8 bytes", kEncrypted, [](KeyParts& p) { p.iv.resize(8); }, "malformed"},
      {"key length not the cipher's", kEncrypted, [](KeyParts& p) { p.keyLength = {16}; },
       "malformed"},
      {"ciphertext not whole blocks", kEncrypted, [](KeyParts& p) { p.encrypted.pop_back(); },
       "malformed"},
      {"no ciphertext", kEncrypted, [](KeyParts& p) { p.encrypted.clear(); }, "malformed"},
  };
  for (const Case& c : cases) {
    KeyParts parts;
    c.change(parts);
    const std::string said = outcome([&] { read(c.reader, build(c.reader, parts)); });
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
    if (std::string(c.says) != "read") {
      EXPECT_NE(said.find("key.pem"), std::string::npos) << c.name;
    }
  }

  // Lengths, on each sound image: every truncation, one more byte claimed by
  // the outer or the first inner element than there is, DER's length forms.
  for (Reader reader : {kPkcs8, kEc, kEncrypted, kPublic}) {
    const Bytes sound = build(reader, KeyParts());
    SCOPED_TRACE(reader);
    ASSERT_LT(sound.size(), 0x10000u);
    for (std::size_t n = 0; n < sound.size(); ++n)
      EXPECT_NE(outcome([&] { read(reader, Bytes(sound.begin(), sound.begin() + n)); }), "read")
          << "cut to " << n;
    const std::size_t outerHeader = sound[1] == 0x81 ? 3 : 2;
    std::vector<std::pair<const char*, Bytes>> damaged;
    Bytes outerLonger = sound;
    outerLonger[outerHeader - 1] += 1;
    damaged.emplace_back("outer length one past the end", outerLonger);
    const unsigned char first = reader == kPkcs8 || reader == kEc ? 0x02 : 0x30;
    damaged.emplace_back("nested length past its parent",
                         Bytes{0x30, 0x05, first, 0x06, 0x02, 0x01, 0x00});
    Bytes trailing = sound;
    trailing.push_back(0);
    damaged.emplace_back("a byte after the key", trailing);
    Bytes indefinite = sound;
    indefinite[1] = 0x80;
    damaged.emplace_back("indefinite length", indefinite);
    Bytes huge = {0x30, 0x84, 0xff, 0xff, 0xff, 0xf0};
    damaged.emplace_back("four-gigabyte length", huge);
    Bytes longForm = {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00};
    damaged.emplace_back("five length octets", longForm);
    // The sound image with its outer length in one octet more than it needs.
    Bytes nonMinimal = {0x30, static_cast<unsigned char>(sound[1] == 0x81 ? 0x82 : 0x81)};
    if (sound[1] == 0x81) nonMinimal.push_back(0);
    nonMinimal.insert(nonMinimal.end(), sound.begin() + (sound[1] == 0x81 ? 2 : 1), sound.end());
    damaged.emplace_back("long form for a shorter length", nonMinimal);
    Bytes set = sound;
    set[0] = 0x31;
    damaged.emplace_back("a SET, not a SEQUENCE", set);
    for (const auto& entry : damaged) {
      const Bytes& bytes = entry.second;
      EXPECT_NE(outcome([&] { read(reader, bytes); }).find("malformed"), std::string::npos)
          << entry.first;
    }
  }

  // PEM around a sound key.
  const std::string body = text(RTP_KEYS_DIR "/test-release-key.pub.pem");
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n", end = "\n-----END PUBLIC KEY-----\n";
  const std::string base64 = body.substr(begin.size(), body.size() - begin.size() - end.size());
  ASSERT_EQ(outcome([&] { keyfile::readPublicKey(begin + base64 + end, "pub.pem"); }), "read");
  Bytes der;
  EXPECT_TRUE(keyfile::pemBlock(begin + "AA==" + end, "PUBLIC KEY", der) && der == Bytes{0});
  const std::pair<const char*, std::string> pems[] = {
      {"no END line", begin + base64 + "\n"},
      {"another label", "-----BEGIN PRIVATE KEY-----\n" + base64 + end},
      {"not base64", begin + "not base64!" + end},
      {"a character past the alphabet", begin + "*" + base64.substr(1) + end},
      {"padding inside", begin + "AA=AAAAA" + end},
      {"padding over bits that are set", begin + "AB==" + end},
      {"a quantum cut short", begin + "AAA" + end},
      {"a padded quantum cut short", begin + base64.substr(0, base64.size() - 1) + end},
      {"a header line", begin + "Proc-Type: 4,ENCRYPTED\n" + base64 + end},
  };
  for (const auto& [name, pem] : pems)
    EXPECT_FALSE(keyfile::pemBlock(pem, "PUBLIC KEY", der)) << name;
  EXPECT_NE(outcome([&] {
              keyfile::readPrivateKey("", "", "empty.pem", keyfile::platformPrimitives());
            }).find("no private key in empty.pem"),
            std::string::npos);
}

// The fuzz target's seeds, replayed on every run: each is read by one of
// the readers at least.
TEST(KeyFile, FuzzSeedsRead) {
  int seeds = 0;
  for (const std::string dir : {RTP_KEYFILE_CORPUS_DIR, RTP_KEYS_DIR})
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const Bytes b = readBytes(entry.path().string());
      EXPECT_GE(rtpFuzzReadKeyFile(b.data(), b.size()), 1) << entry.path();
      ++seeds;
    }
  EXPECT_GE(seeds, 7);
}
