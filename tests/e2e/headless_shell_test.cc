// The shell around the commands, through a real nortwick-headless: who may call, the grants,
// the facility commands, the close request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/answers.h"
#include "tests/support/harness.h"

namespace {

using base::json::Object;
using testing_support::error_of;
using testing_support::Harness;
using testing_support::is_harness;
using testing_support::Sandbox;
using testing_support::Value;
using namespace std::chrono_literals;

// A call as a page of `origin` in `window` would make it; answers the answer line.
Value call_from(Harness& app, const std::string& cmd, const Value& args, const char* window,
                const char* origin) {
  // The counter outlives the call, so ids run on as "from-1", "from-2" and so on, and no two calls
  // made here share one. The answer is then picked out by that id from whatever else the program
  // writes in between.
  static int next = 1;
  const std::string id = "from-" + std::to_string(next++);
  Object line{{"id", Value(id)}, {"cmd", Value(cmd)}, {"args", args}};
  // A null pointer leaves the key out of the line, while an empty string is sent as "origin":"".
  // The quit_app case below depends on that difference.
  if (window) line.emplace_back("window", Value(window));
  if (origin) line.emplace_back("origin", Value(origin));
  app.send(Value(std::move(line)));
  return app.wait_for([&](const Value& m) {
    // Lines without an id, or with a numeric one, also pass through here, so presence and type are
    // checked before the string is read.
    const Value* got = m.find("id");
    return got && got->is_string() && got->as_string() == id;
  });
}

// Reads the first window of the program's reported state. The tests use it to tell a hidden window
// from a shown one without closing anything.
bool main_visible(Harness& app) {
  return app.state().find("windows")->as_array().at(0).find("visible")->as_bool();
}

const Value kNoArgs(Object{});

TEST(ShellCalls, OnlyTheOwnPageInWindowMainIsServed) {
  Sandbox sandbox;
  Harness app(sandbox);
  // The baseline: with neither window nor origin in the line the call is served, so the refusals
  // below come from those two keys and not from the command.
  EXPECT_EQ(*call_from(app, "get_version", kNoArgs, nullptr, nullptr).find("value"),
            Value("1.0.13"));
  struct Case {
    const char* cmd;
    const char* window;
    const char* origin;
    const char* text;
  };
  const Case refused[] = {
      {"get_version", nullptr, "https://evil.example", "refused"},
      {"get_version", nullptr, "nortwick://localhost.evil.example", "refused"},
      {"get_version", "other", nullptr, "refused"},
      {"quit_app", nullptr, "", "refused"},
      {"plugin:window|hide", nullptr, "https://evil.example", "plugin:window|hide not allowed"},
      {"plugin:window|hide", "other", nullptr, "plugin:window|hide not allowed"},
  };
  for (const auto& c : refused) {
    const Value answer = call_from(app, c.cmd, kNoArgs, c.window, c.origin);
    // The expected text is searched for anywhere in the error, since application commands and
    // plugin keys word their refusals differently.
    EXPECT_NE(error_of(answer).find(c.text), std::string::npos) << c.cmd << " " << error_of(answer);
  }
  // Nothing ran: the window is still shown and the program still answers.
  EXPECT_TRUE(main_visible(app));
  EXPECT_TRUE(app.call("get_platform").find("ok")->as_bool());
}

TEST(ShellCalls, FacilityKeysOutsideTheGrantsAreRefusedAndUnbuiltOnesSaySo) {
  Sandbox sandbox;
  Harness app(sandbox);
  for (const char* key :
       {"plugin:window|show", "plugin:window|set_focus", "plugin:window|set_title",
        "plugin:process|exit", "plugin:shell|open", "plugin:log|log"}) {
    const std::string error = error_of(app.call(key));
    // Position 0 means that the error starts with the refused key itself, followed by "not
    // allowed"; the wording after that is left open here.
    EXPECT_EQ(error.find(std::string(key) + " not allowed"), 0u) << error;
  }
  // A key that passes the grants but has no implementation gets a different message, so a page can
  // tell "not permitted" from "not available".
  EXPECT_EQ(error_of(app.call("plugin:menu|new")),
            "plugin:menu|new is not supported by this shell");
  // A key without a "|" and a command part is still answered with an ordinary refusal, checked
  // here to the last word.
  EXPECT_EQ(error_of(app.call("plugin:nothing")),
            "plugin:nothing not allowed. The permissions of this window do not grant it");
  EXPECT_EQ(*app.call("plugin:app|version").find("value"), Value("1.0.13"));
  EXPECT_EQ(*app.call("plugin:app|name").find("value"), Value("Tidemark"));
}

TEST(ShellCalls, OpenerHandsOnlySchemesInScopeToTheSystem) {
  Sandbox sandbox;
  Harness app(sandbox);
  // Success carries a null value, so the proof that the URL went out is the harness line counted
  // at the end.
  const Value opened = app.call("plugin:opener|open_url",
                                Value(Object{{"url", Value("https://example.com/terms")}}));
  EXPECT_EQ(*opened.find("value"), Value(nullptr));
  // A file URL, a bare path without a scheme, the program's own scheme and an unknown one: being
  // well formed is not enough, the scheme has to be in scope. The error repeats the URL unchanged.
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "nortwick://localhost/index.html",
                          "myapp://callback"}) {
    const Value refused = app.call("plugin:opener|open_url", Value(Object{{"url", Value(url)}}));
    EXPECT_EQ(error_of(refused), std::string("Not allowed to open url ") + url);
  }
  EXPECT_TRUE(app.call("get_version").find("ok")->as_bool());
  // Exactly one URL reached the system.
  int handed = 0;
  // The raw lines are searched as text, so nothing has to be parsed. One accepted and four refused
  // URLs must leave a count of 1.
  for (const auto& line : app.lines()) {
    if (line.find("\"harness\":\"open-url\"") != std::string::npos) {
      ++handed;
      EXPECT_NE(line.find("https://example.com/terms"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(handed, 1);
}

TEST(CloseRequest, WithoutAListenerTheWindowClosesAndTheProgramExits) {
  Sandbox sandbox;
  Harness app(sandbox);
  // A control line has no id and so gets no answer to wait for. The test follows the run-event
  // instead and then the exit code.
  app.send(Value(Object{{"control", Value("close-request")}}));
  app.wait_for([](const Value& m) { return is_harness(m, "run-event"); });
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(CloseRequest, AListeningPageDecidesAndMayHideOrDestroy) {
  Sandbox sandbox;
  Harness app(sandbox);
  const Value target(Object{{"kind", Value("Window")}, {"label", Value("main")}});
  const Value listen =
      app.call("plugin:event|listen", Value(Object{{"event", Value("window://close-requested")},
                                                   {"target", target},
                                                   {"handler", Value(5)}}));
  // The value is read as an optional number, so this asserts that listen answered with one. The
  // same value is handed back as eventId when the page stops listening.
  ASSERT_TRUE(listen.find("value")->as_u64()) << base::json::dump(listen);

  app.send(Value(Object{{"control", Value("close-request")}}));
  // With a listener registered, the close request turns into an event for the page and the window
  // stays as it was. Without the listener this line would not come and the window would close.
  const Value event = app.wait_for([](const Value& m) { return m.find("event") != nullptr; });
  EXPECT_EQ(event.find("event")->as_string(), "window://close-requested");
  EXPECT_EQ(*event.find("payload"), Value(Object{{"label", Value("main")}}));
  EXPECT_TRUE(main_visible(app));  // the page took the request over

  // Hiding is granted to the page, unlike plugin:window|show, which the grants test sees refused.
  // It changes only the visibility: the calls that follow are still answered.
  EXPECT_EQ(*app.call("plugin:window|hide").find("value"), Value(nullptr));
  EXPECT_FALSE(main_visible(app));

  // Unlistened, the next request closes the window.
  EXPECT_TRUE(
      app.call("plugin:event|unlisten", Value(Object{{"event", Value("window://close-requested")},
                                                     {"eventId", *listen.find("value")}}))
          .find("ok")
          ->as_bool());
  // An event name with a space and an exclamation mark is answered with ok false.
  EXPECT_FALSE(app.call("plugin:event|listen",
                        Value(Object{{"event", Value("bad name!")}, {"handler", Value(1)}}))
                   .find("ok")
                   ->as_bool());
  // The page ends the window itself through destroy here. The outcome is the same as for a close
  // without a listener: a run-event, then exit code 0.
  app.call("plugin:window|destroy");
  app.wait_for([](const Value& m) { return is_harness(m, "run-event"); });
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(CloseRequest, AReloadedPageNoLongerHoldsTheWindowOpen) {
  Sandbox sandbox;
  Harness app(sandbox);
  app.call(
      "plugin:event|listen",
      Value(Object{{"event", Value("window://close-requested")},
                   {"target", Value(Object{{"kind", Value("Window")}, {"label", Value("main")}})},
                   {"handler", Value(1)}}));
  // The listener is never removed by an unlisten call; the reload has to drop it. If it survived,
  // the close request would become an event for a page that is gone, and the run-event awaited
  // below would not come.
  app.send(Value(Object{{"control", Value("reload")}}));
  app.send(Value(Object{{"control", Value("close-request")}}));
  app.wait_for([](const Value& m) { return is_harness(m, "run-event"); });
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Restart, TheProgramTakesItsExitPathAndStartsAgain) {
  Sandbox sandbox;
  Harness app(sandbox, {"--minimized"});
  // The name is compared as well, because a run-event line alone does not say which event it was.
  const auto exit_event = [](const Value& m) {
    return is_harness(m, "run-event") && m.find("name")->as_string() == "Exit";
  };
  // The restart call is itself answered before the program goes. The waits then follow the
  // expected order: Exit of the old instance, ready from the new one, Exit of the new one.
  EXPECT_EQ(*app.call("plugin:process|restart").find("value"), Value(nullptr));
  app.wait_for(exit_event);
  // The new instance writes to the same output; it was free to take the single instance.
  // Its input is empty, so it ends at once and leaves nothing behind in the sandbox.
  app.wait_for([](const Value& m) { return is_harness(m, "ready"); });
  app.wait_for(exit_event);
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST(Dialogs, AQuestionDoesNotHoldUpOtherCalls) {
  Sandbox sandbox;
  Harness app(sandbox);
  // Sent without waiting, because the answer to ask comes only once the dialog is answered, and
  // app.call would block on it. The id "ask" lets the test find that answer later.
  app.send(Value(Object{{"id", Value("ask")},
                        {"cmd", Value("plugin:dialog|ask")},
                        {"args", Value(Object{{"message", Value("断开连接?")},
                                              {"title", Value("Tidemark")},
                                              {"kind", Value("warning")},
                                              {"yesButtonLabel", Value("是")},
                                              {"noButtonLabel", Value("否")}})}}));
  // The harness announces the dialog in a line of its own, with the yes and no labels as ok_label
  // and cancel_label. Its id belongs to the dialog and not to the call, and the control line below
  // has to send it back.
  const Value dialog = app.wait_for([](const Value& m) { return is_harness(m, "dialog"); });
  EXPECT_EQ(dialog.find("kind")->as_string(), "ask");
  EXPECT_EQ(dialog.find("ok_label")->as_string(), "是");
  EXPECT_EQ(dialog.find("cancel_label")->as_string(), "否");
  EXPECT_EQ(*app.call("get_version").find("value"), Value("1.0.13"));  // while it is open

  app.send(Value(
      Object{{"control", Value("dialog")}, {"id", *dialog.find("id")}, {"answer", Value(true)}}));
  const Value answer = app.wait_for([](const Value& m) {
    const Value* id = m.find("id");
    return id && id->is_string() && id->as_string() == "ask";
  });
  EXPECT_EQ(*answer.find("value"), Value(true));
}

TEST(Autostart, AnEntryThatStartsTheClientMinimized) {
  Sandbox sandbox;
  Harness app(sandbox);
  const auto entry = sandbox.config_home() / "autostart" / "Tidemark.desktop";
  EXPECT_EQ(*app.call("plugin:autostart|is_enabled").find("value"), Value(false));
  EXPECT_EQ(*app.call("plugin:autostart|enable").find("value"), Value(nullptr));
  EXPECT_EQ(*app.call("plugin:autostart|is_enabled").find("value"), Value(true));
  const std::string text = testing_support::read_file(entry);
  // The match runs from the closing quote of the program path over the quoted switch to the line
  // end, so it also shows that nothing follows --minimized on that line.
  EXPECT_NE(text.find("nortwick-headless\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_EQ(*app.call("plugin:autostart|disable").find("value"), Value(nullptr));
  // Disabling removes the file instead of marking it as off, and is_enabled then reads false
  // again.
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(*app.call("plugin:autostart|is_enabled").find("value"), Value(false));
}

TEST(Store, TheSessionFileThroughThePage) {
  Sandbox sandbox;
  {
    // The inner scope ends this client before the file is inspected and before a second one starts
    // on the same sandbox.
    Harness app(sandbox);
    const Value rid =
        *app.call("plugin:store|load", Value(Object{{"path", Value("auth.bin")}})).find("value");
    // The rid answered by load names the store in the later set, save and get calls.
    app.call("plugin:store|set", Value(Object{{"rid", rid},
                                              {"key", Value("refresh_token")},
                                              {"value", Value("refresh-secret")}}));
    app.call("plugin:store|set", Value(Object{{"rid", rid},
                                              {"key", Value("lan_share_password")},
                                              {"value", Value("lan-secret")}}));
    EXPECT_TRUE(app.call("plugin:store|save", Value(Object{{"rid", rid}})).find("ok")->as_bool());
  }
  const auto file = sandbox.app_data_dir() / "auth.bin";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string stored = testing_support::read_file(file);
  // Neither value may appear in the file as plain text. The second client then has to get both
  // back, so the stored form must be reversible.
  EXPECT_EQ(stored.find("refresh-secret"), std::string::npos);
  EXPECT_EQ(stored.find("lan-secret"), std::string::npos);

  Harness again(sandbox);
  // A new process has to load the file again and use the rid from its own load; the earlier one
  // belonged to the client that has ended.
  const Value rid =
      *again.call("plugin:store|load", Value(Object{{"path", Value("auth.bin")}})).find("value");
  // A get for a stored key answers a pair, the value followed by true, and not the bare value.
  EXPECT_EQ(
      *again.call("plugin:store|get", Value(Object{{"rid", rid}, {"key", Value("refresh_token")}}))
           .find("value"),
      Value(base::json::Array{Value("refresh-secret"), Value(true)}));
  EXPECT_EQ(*again
                 .call("plugin:store|get",
                       Value(Object{{"rid", rid}, {"key", Value("lan_share_password")}}))
                 .find("value"),
            Value(base::json::Array{Value("lan-secret"), Value(true)}));
}

}  // namespace
