#pragma once
// The real executable as the chat tests run it: against the fake Feishu/Lark
// platform (its app and address in the environment), answering on a loopback
// port, holding the fake's long connection and signed in with the first
// password; stopped with SIGTERM at the end, which must end it cleanly.
// A test adds what is its own (a developer, a fake agent, a handler on the
// fake's routes) before it starts the service.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "e2e/e2e_client.h"
#include "e2e/kivo_process.h"
#include "e2e/offline_renderer.h"
#include "fakes/lark/fake_lark_platform.h"

namespace kivo::e2e {

inline constexpr char kPassword[] = "correct horse 42";
inline constexpr char kReplyRoute[] = "POST /open-apis/im/v1/messages/:message_id/reply";

class LarkServiceTest : public ::testing::Test {
 protected:
  LarkServiceTest();
  void TearDown() override;

  // The environment of this and later starts gets these values over its own.
  void AddEnv(const EnvMap& more);
  // The bot's developer, the one receive id the service notifies.
  void SetDeveloper(const std::string& open_id) { AddEnv({{"LARK_NOTIFY_RECEIVE_ID", open_id}}); }

  // Starts the service on port_ (the same one on a restart) and waits until it
  // answers and the fake holds this start's long connection; the first start
  // sets the password, a later one logs in with it. cookie_ is the session's.
  void StartService();
  // SIGTERM, and the service ends with 0.
  void StopService();

  // An exchange with the service, signed in.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "");
  // The sessions as the API lists them.
  Json Sessions();
  // The session bound to the chat, once it is listed; null when none came.
  Json SessionOfChat(const std::string& chat);
  // Its id; empty when none came.
  std::string SessionIDOfChat(const std::string& chat);
  // The session's output as the API reads it; empty when it cannot.
  std::string Output(const std::string& id);
  // The service's replies to one chat message, in order.
  std::vector<fakes::RecordedRequest> RepliesTo(const std::string& message_id);
  // The texts of those replies, each a text message.
  std::vector<std::string> TextsRepliedTo(const std::string& message_id);

  fakes::FakeLarkPlatform fake_;
  Sandbox box_;
  EnvMap env_;
  uint16_t port_ = 0;
  std::unique_ptr<KivoProcess> kivo_;
  std::string cookie_;

 private:
  int starts_ = 0;
};

// The same with the headless renderer reading the sessions' screens; a test
// is skipped where the renderer cannot run.
class RenderedLarkServiceTest : public LarkServiceTest {
 protected:
  RenderedLarkServiceTest();
  void SetUp() override;

  OfflineRenderer renderer_;
};

// A chat test run twice: without a renderer (false) and with the offline one
// (true), for behaviour that must not depend on whether screens are read.
class EitherRendererLarkServiceTest : public LarkServiceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Skipped in the rendered run where the renderer cannot run; a derived
  // SetUp calls this first and returns when IsSkipped().
  void SetUp() override;

  OfflineRenderer renderer_;
};

// "Rendered" or "Unrendered", the runs' names.
std::string RendererRunName(const ::testing::TestParamInfo<bool>& info);

}  // namespace kivo::e2e
