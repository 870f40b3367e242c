/*
 * Pins the values that default_server_settings() gives when nothing has been configured, so that a
 * changed default fails here and has to be changed on purpose.
 */
#include "tabrix-api/state/server_settings.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

TEST(ServerSettings, DesktopDefaults) {
  const ServerSettings s = default_server_settings();
  EXPECT_EQ(s.trust_file, "report-token-trust.json");
  EXPECT_EQ(s.revocation_file, "connector-revocations.json");
  // Pointers let one loop check the four optional texts in place, without copying them.
  for (const auto* absent : {&s.served_cell, &s.front_door_id, &s.scheduler_key, &s.min_desktop_version})
    EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(s.allowed_origins || s.transport_security || s.query.redis_url);
  EXPECT_EQ(s.connector_refresh_period, std::chrono::seconds(60));
  EXPECT_EQ(s.trust_refresh_period, std::chrono::seconds(60));
  EXPECT_EQ(s.access_cache_ttl, std::chrono::seconds(30));
  EXPECT_EQ(s.tenant_request_permits, 32u);
  // Counted in KiB, unlike the cache sizes below, which are in bytes: 65,536 KiB is 64 MiB.
  EXPECT_EQ(s.tenant_byte_pool_kib, 65'536u);
  EXPECT_EQ(s.commit_rate_per_second, 20.0);
  EXPECT_EQ(s.commit_burst, 40.0);
  EXPECT_EQ(s.sockets_per_user, 200u);
  EXPECT_EQ(s.tenant_permit_wait, std::chrono::seconds(5));
  EXPECT_EQ(s.engine_cache_settings.shared_cache_bytes, 67'108'864u);
  EXPECT_EQ(s.engine_cache_settings.chunk_cache_bytes, 268'435'456u);
  EXPECT_EQ(s.engine_cache_settings.cache_entry_ttl, std::chrono::seconds(600));
  // The values are matched to fields by position, so moving or adding a field in QuerySettings
  // means changing this list too.
  const QuerySettings query{std::nullopt, std::chrono::seconds(30), std::chrono::seconds(300), 50'000'000, 100'000,
                            268'435'456, 536'870'912, 2'147'483'648, 3, 10};
  EXPECT_EQ(s.query, query);
  EXPECT_FALSE(s.force_transport_security);
  EXPECT_TRUE(s.report_session_from_header);
  // engine_settings_from turns 255 into the Local home.
  EXPECT_EQ(s.home, 255);
  EXPECT_EQ(s.redis_reply_timeout, std::chrono::seconds(2));
  EXPECT_EQ(s.socket_auth_period, std::chrono::seconds(10));
  // 2 << 20 is 2,097,152 bytes, or 2 MiB.
  EXPECT_EQ(s.ordinary_body_limit, 2u << 20);
  EXPECT_EQ(s.request_head_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.body_progress_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.keep_alive_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.write_progress_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(s.max_connections) << "half the open-file limit";
}

}  // namespace
}  // namespace tabrix::api
