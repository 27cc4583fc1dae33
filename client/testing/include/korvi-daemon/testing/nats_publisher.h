// Test helper: publishes one message with plain libnats over TLS to a local nats-server, apart
// from the code under test. Failures are gtest failures.
#pragma once

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <string>

#include <korvi-daemon/utility/notify.h>

namespace korvi::testing {

inline void natsPublish(int port, const std::string& caFile, const std::string& subject, const std::string& payload) {
  natsOptions* options = nullptr;
  ASSERT_EQ(natsOptions_Create(&options), NATS_OK);
  ASSERT_EQ(natsOptions_SetURL(options, Notify::CreateUrl("127.0.0.1", port, "").c_str()), NATS_OK);
  ASSERT_EQ(natsOptions_SetSecure(options, true), NATS_OK);
  ASSERT_EQ(natsOptions_LoadCATrustedCertificates(options, caFile.c_str()), NATS_OK);
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_Connect(&connection, options), NATS_OK) << nats_GetLastError(nullptr);
  EXPECT_EQ(natsConnection_PublishString(connection, subject.c_str(), payload.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_Flush(connection), NATS_OK);
  natsConnection_Destroy(connection);
  natsOptions_Destroy(options);
}

}  // namespace korvi::testing
