// What the log upload and the property exchange send to the site controller
// and how they take its answers. The site link and the service layer are
// replaced by fakes here: this program links only the modules under test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bsp/registry.h"
#include "bsp/slavemain.h"
#include "support/blob.h"
#include "support/command.h"
#include "support/properties.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;

struct SentRequest {
  std::string method;
  std::string label;
  uint8_t modifiers;
  int32_t target;
  service_cb_f cb;
  std::vector<uint8_t> payload;  // as it would go on the wire
};

uint32_t fake_ticks;
bool link_active;
bool service_accepts = true;
std::vector<SentRequest> sent;
std::vector<std::string> commands;
std::string data_dir;

}  // namespace

// ---- the engine services these modules reach, faked

uint32_t slave_getticks() { return fake_ticks; }
void slave_alloc(void *, uint32_t, const void *) {}
void slave_realloc(void *, void *, uint32_t, const void *) {}
void slave_free(void *, const void *) {}
void slavedbgwrite(uint8_t) {}
uint8_t net_is_active() { return link_active; }

char *slave_expanddataname(const char *subdir, char *buf, int buflen) {
  std::string path = data_dir + subdir;
  if (static_cast<int>(path.size()) >= buflen) return nullptr;
  std::strcpy(buf, path.c_str());
  return buf;
}

int service_send(service_request_t *request, service_cb_f cb, void *, const char *label) {
  if (!service_accepts) return -1;
  SentRequest r{request->method ? request->method : "", label ? label : "", request->modifiers, request->target, cb,
                {}};
  uint32_t len = 0;
  object_serialize(request->payload, nullptr, &len);
  r.payload.resize(len);
  object_serialize(request->payload, r.payload.data(), &len);
  sent.push_back(std::move(r));
  return 0;
}

int command_register(const char *name, command_cb_f, void *) {
  commands.emplace_back(name);
  return 0;
}

namespace {

object_t *decode(const std::vector<uint8_t> &bytes) {
  object_t *v = nullptr;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  return object_deserialize(&v, bytes.data(), &len) == 0 ? v : nullptr;
}

class SiteExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ticks = 0;
    link_active = false;
    service_accepts = true;
    sent.clear();
    commands.clear();
    blob_init();
  }
};

// ---- log upload

TEST_F(SiteExchange, UploadWaitsForTheLinkAndForAThresholdOrTenSeconds) {
  std::string record(1023, 'r');
  blob_t piece{record.data(), 1023};
  blob_put(&piece);
  fake_ticks = 20000;
  blob_poll();
  EXPECT_TRUE(sent.empty()) << "no upload while the link is down";

  link_active = true;
  blob_service_cb(nullptr, SERVICE_RESULT_COMPLETE, nullptr);  // an upload ended now
  fake_ticks += 9999;
  blob_poll();
  EXPECT_TRUE(sent.empty()) << "1023 bytes and 9999 ms: not yet";
  fake_ticks += 1;
  blob_poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "putBlob");
  EXPECT_EQ(sent[0].label, "BLOB");
  EXPECT_EQ(sent[0].modifiers, SERVICE_MOD_TRANSIENT);
  EXPECT_EQ(sent[0].target, 1);
  object_t *payload = decode(sent[0].payload);
  EXPECT_EQ(object_get_blob_len(object_map_get(payload, "blob")), 1023u);
  object_destroy(payload);
}

TEST_F(SiteExchange, TheThresholdByteStartsAnUploadAtTheNextPoll) {
  link_active = true;
  blob_service_cb(nullptr, SERVICE_RESULT_COMPLETE, nullptr);
  std::string record(1024, 'r');
  blob_t piece{record.data(), 1023};
  blob_put(&piece);
  blob_poll();
  EXPECT_TRUE(sent.empty());
  piece.len = 1;
  blob_put(&piece);
  blob_poll();
  EXPECT_EQ(sent.size(), 1u);
  blob_poll();
  EXPECT_EQ(sent.size(), 1u) << "one upload at a time";
}

TEST_F(SiteExchange, OnlyConfirmedBytesLeaveTheBuffer) {
  link_active = true;
  std::string first(1500, 'a');
  blob_t piece{first.data(), 1500};
  blob_put(&piece);
  blob_poll();
  ASSERT_EQ(sent.size(), 1u);
  blob_t late{"late", 4};
  blob_put(&late);  // logged while the upload is out

  service_response_t refused{0, 1, 0, nullptr, nullptr};
  sent[0].cb(nullptr, SERVICE_RESULT_RESPONSE, &refused);
  EXPECT_EQ(blob_used(), 1504) << "status 0 confirms nothing";
  sent[0].cb(nullptr, SERVICE_RESULT_COMPLETE, nullptr);

  fake_ticks += 10000;
  blob_poll();
  ASSERT_EQ(sent.size(), 2u);
  service_response_t confirmed{0, 2, 1, nullptr, nullptr};
  EXPECT_EQ(sent[1].cb(nullptr, SERVICE_RESULT_RESPONSE, &confirmed), SERVICE_STATE_USED);
  EXPECT_EQ(blob_used(), 0);

  blob_put(&late);
  blob_poll();
  ASSERT_EQ(sent.size(), 2u) << "still under way until the request completes";
  sent[1].cb(nullptr, SERVICE_RESULT_TIMEOUT, nullptr);
  fake_ticks += 10000;
  blob_poll();
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(SiteExchange, ARefusedRequestLeavesTheDataForTheNextTry) {
  link_active = true;
  service_accepts = false;
  std::string data(2000, 'd');
  blob_t piece{data.data(), 2000};
  blob_put(&piece);
  blob_poll();
  service_accepts = true;
  blob_poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(blob_used(), 2000);
}

// ---- properties

class PropertyExchange : public SiteExchange {
 protected:
  void SetUp() override {
    SiteExchange::SetUp();
    data_dir = (fs::temp_directory_path() / ("site-exchange-" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(data_dir);
    registry_init();
    properties_init();
    properties_set("printer.copies", "0");
    properties_set("device.role", "-1");
  }
  void TearDown() override {
    registry_delete();
    properties_cleanup();
    fs::remove_all(data_dir);
  }
};

TEST_F(PropertyExchange, UploadedOnceEachTimeTheLinkComesUp) {
  properties_poll();
  EXPECT_EQ(commands, (std::vector<std::string>{"PUT_PROPERTIES", "UPDATE_PROPERTIES"}));
  EXPECT_TRUE(sent.empty());
  link_active = true;
  properties_poll();
  properties_poll();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "putProperties");
  EXPECT_EQ(sent[0].modifiers, SERVICE_MOD_ONE_WAY | SERVICE_MOD_TRANSIENT);
  EXPECT_EQ(sent[0].label, "PROPERTIES");
  object_t *payload = decode(sent[0].payload);
  object_t *list = object_map_get(payload, "properties");
  EXPECT_STREQ(object_get_string(object_map_get(list, "printer.copies")), "0");
  EXPECT_STREQ(object_get_string(object_map_get(list, "device.role")), "-1");
  object_destroy(payload);

  link_active = false;
  properties_poll();
  link_active = true;
  properties_poll();
  properties_poll();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(commands.size(), 2u) << "commands are registered once";
}

TEST_F(PropertyExchange, ChangeSetsAreFetchedUntilTheServerHasNoMore) {
  properties_cmd(reinterpret_cast<void *>(static_cast<uintptr_t>(UPDATE_ID)), nullptr);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "getPropertiesChangeSet");
  EXPECT_EQ(sent[0].modifiers, SERVICE_MOD_TRANSIENT);
  ASSERT_NE(sent[0].cb, nullptr);

  object_t *changes = object_new_map();
  object_map_add_string(changes, "printer.copies", "2");
  object_t *deletes = object_new_array();
  object_array_add(deletes, object_new_string("device.role"));
  object_t *payload = object_new_map_builder(OBJ_BUILD_FLAGS_NONE,
                                             {obj_field_map("changes", changes), obj_field_array("deletes", deletes)});
  object_destroy(changes);
  object_destroy(deletes);
  service_response_t answer{0, 9, 1, nullptr, payload};
  EXPECT_EQ(sent[0].cb(nullptr, SERVICE_RESULT_RESPONSE, &answer), SERVICE_STATE_USED);
  object_destroy(payload);
  EXPECT_STREQ(properties_get("printer.copies"), "2");
  EXPECT_EQ(properties_get("device.role"), nullptr);
  ASSERT_EQ(sent.size(), 2u) << "asks again after applying a change set";
  EXPECT_EQ(sent[1].method, "getPropertiesChangeSet");

  object_t *no_changes = object_new_map();
  object_t *empty = object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {obj_field_map("changes", no_changes)});
  object_destroy(no_changes);
  service_response_t done{0, 10, 1, nullptr, empty};
  sent[1].cb(nullptr, SERVICE_RESULT_RESPONSE, &done);
  EXPECT_EQ(sent.size(), 2u) << "an empty change set ends the exchange";
  object_destroy(empty);
}

}  // namespace
