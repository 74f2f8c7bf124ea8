// Downloaded upgrades: only bytes whose signature (carried in the file or
// beside it) verifies under the configured publisher key are started, from a
// private copy.
#include <gtest/gtest.h>

#include <QStringList>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "host/platform/registry_key.h"
#include "host/engine/upgrade.h"
#include "sandbox.h"
#include "signing.h"

namespace {

namespace fs = std::filesystem;
using hosttest::make_key;
using hosttest::pkey_ptr;
using hosttest::public_pem;
using hosttest::read_file;
using hosttest::sign;
using namespace std::chrono_literals;

void write_file(const fs::path &path, const QByteArray &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
}

class SignedUpgrade : public ::testing::Test {
 protected:
  SignedUpgrade() {
    // The upgrade notes where it runs from and what it was told.
    program_ = QByteArray("#!/bin/sh\necho \"$0 $1\" > '") + marker().c_str() + "'\n";
  }

  fs::path marker() const { return box_.root() / "upgrade-ran"; }
  std::string data_dir() const { return box_.data_dir().string() + '/'; }

  bool run(const QByteArray &key) {
    return run_signed_upgrade(data_dir(), key, [this](const QString &text, event_kind kind) {
      logged_ << text;
      kinds_.push_back(kind);
    });
  }

  hosttest::sandbox box_;
  QByteArray program_;
  QStringList logged_;
  std::vector<event_kind> kinds_;
};

TEST_F(SignedUpgrade, UnsignedOrWronglySignedUpgradesAreRefusedAndLogged) {
  const pkey_ptr publisher = make_key("ED25519");
  const pkey_ptr stranger = make_key("ED25519");
  const fs::path file = box_.data_dir() / "data" / "upgrade.exe";
  const fs::path signature = box_.data_dir() / "data" / "upgrade.exe.sig";
  struct refusal {
    const char *name;
    QByteArray key;
    QByteArray program;
    QByteArray signature;  // empty: no signature file
    const char *reason;
  };
  const refusal cases[] = {
      {"no key configured", {}, program_, sign(publisher.get(), program_), "no publisher key"},
      {"no signature", public_pem(publisher.get()), program_, {}, "does not verify"},
      {"another signer", public_pem(publisher.get()), program_, sign(stranger.get(), program_), "does not verify"},
      {"changed after signing", public_pem(publisher.get()), program_ + "#", sign(publisher.get(), program_),
       "does not verify"},
      {"key that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", program_,
       sign(publisher.get(), program_), "does not verify"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.program);
    fs::remove(signature);
    if (!c.signature.isEmpty()) write_file(signature, c.signature);
    logged_.clear();
    EXPECT_FALSE(run(c.key));
    ASSERT_EQ(logged_.size(), 1);
    EXPECT_TRUE(logged_[0].startsWith("Upgrade not run: ")) << logged_[0].toStdString();
    EXPECT_TRUE(logged_[0].contains(c.reason)) << logged_[0].toStdString();
    EXPECT_EQ(kinds_.back(), seError);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SignedUpgrade, SignedUpgradeRunsFromAPrivateCopy) {
  for (const char *type : {"ED25519", "RSA"}) {
    SCOPED_TRACE(type);
    fs::remove(marker());
    const pkey_ptr publisher = make_key(type);
    write_file(box_.data_dir() / "data" / "upgrade.exe", program_);
    write_file(box_.data_dir() / "data" / "upgrade.exe.sig", sign(publisher.get(), program_));
    ASSERT_TRUE(run(public_pem(publisher.get()))) << logged_.join('\n').toStdString();
    ASSERT_TRUE(hosttest::eventually([this] { return read_file(marker()).find('\n') != std::string::npos; }));
    const std::string ran = read_file(marker());
    const fs::path program = ran.substr(0, ran.find(' '));
    EXPECT_EQ(ran.substr(ran.find(' ')), " /silent\n");
    EXPECT_EQ(program.parent_path().parent_path(), box_.data_dir());
    EXPECT_NE(program.parent_path(), box_.data_dir() / "data");
    struct stat info {};
    ASSERT_EQ(stat(program.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST_F(SignedUpgrade, TheSignatureCanTravelInTheFileItself) {
  const pkey_ptr publisher = make_key("ED25519");
  const pkey_ptr stranger = make_key("ED25519");
  const QByteArray good = join_signed_upgrade(program_, sign(publisher.get(), program_));
  QByteArray overlong = good;
  overlong[overlong.size() - 11] = '\xff';  // a signature length past the start of the file
  struct carried {
    const char *name;
    QByteArray file;
    bool runs;
  };
  const carried cases[] = {
      {"another signer", join_signed_upgrade(program_, sign(stranger.get(), program_)), false},
      {"changed after signing", join_signed_upgrade(program_ + "#", sign(publisher.get(), program_)), false},
      {"length that does not fit", overlong, false},
      {"only the mark", QByteArray(kSignedUpgradeMark), false},
      {"signed by the publisher", good, true},
  };
  for (const carried &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(box_.data_dir() / "data" / "upgrade.exe", c.file);
    logged_.clear();
    EXPECT_EQ(run(public_pem(publisher.get())), c.runs) << logged_.join('\n').toStdString();
    if (!c.runs) {
      EXPECT_TRUE(logged_.value(0).contains("does not verify")) << logged_.value(0).toStdString();
    }
  }
  // Only the program is copied and run, not the signature behind it.
  ASSERT_TRUE(hosttest::eventually([this] { return read_file(marker()).find('\n') != std::string::npos; }));
  const std::string ran = read_file(marker());
  EXPECT_EQ(read_file(ran.substr(0, ran.find(' '))), program_.toStdString());
}

TEST_F(SignedUpgrade, KeyComesFromTheSettingsKey) {
  const settings_paths paths{QString::fromStdString(box_.registry().string()), {}, {}};
  EXPECT_TRUE(load_upgrade_key(paths).isEmpty());
  auto key = platform::registry_key::open(paths.registry, true);
  ASSERT_TRUE(key.has_value());
  key->set_text(kUpgradeKeyValue, "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n");
  ASSERT_TRUE(key->save());
  EXPECT_EQ(load_upgrade_key(paths), "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----\n");
}

}  // namespace
