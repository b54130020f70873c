// tavrin-presence-verifier: the desktop app's presence verifier on Linux. polkit asks the person at
// this computer for their own password, through the session's authentication agent, for the app's
// action org.tavrin.desktop.confirm-presence (installed as org.tavrin.desktop.policy). The exit
// code is what the app reads: 0 verified; 1 to 3 cannot ask on this computer or account (no
// polkit, the action not installed or refused by the system's rules, no agent); 4 and above not
// confirmed (the check failed, the answer was not accepted, cancelled). Anything but a verified
// answer says why on standard error. The app writes the presence file; this program writes
// nothing.
#include <glib-unix.h>
#include <polkit/polkit.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* kAction = "org.tavrin.desktop.confirm-presence";
constexpr const char* kActionFile = "/usr/share/polkit-1/actions/org.tavrin.desktop.policy";

enum Exit : int {
  kVerified = 0,
  kNoPolkit = 1,
  kNotHere = 2,  // the action is missing, or the system's rules refuse it to this account
  kNoAgent = 3,
  kFailed = 4,
  kNotAccepted = 5,
  kCancelled = 6,
  kUsage = 64,
};

int say(Exit code, const std::string& why) {
  std::fprintf(stderr, "tavrin-presence-verifier: %s\n", why.c_str());
  return code;
}

std::string text(const GError* error) { return error != nullptr ? error->message : "no reason"; }

template <class T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* value) : p(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p != nullptr) g_object_unref(p);
  }
  T* get() const { return p; }
};

struct ErrorHolder {
  GError* e = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  ~ErrorHolder() {
    if (e != nullptr) g_error_free(e);
  }
};

bool polkit_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// polkit knows the action, or the exit that says why not.
std::optional<int> check_action_installed(PolkitAuthority* authority) {
  ErrorHolder error;
  GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error.e);
  if (error.e != nullptr) {
    if (polkit_absent(error.e))
      return say(kNoPolkit,
                 "cannot ask: polkit is not running on this computer (" + text(error.e) + ")");
    return say(kNoPolkit, "cannot ask polkit: " + text(error.e));
  }
  bool found = false;
  for (GList* l = actions; l != nullptr; l = l->next) {
    auto* action = static_cast<PolkitActionDescription*>(l->data);
    if (std::string_view(polkit_action_description_get_action_id(action)) == kAction) found = true;
  }
  g_list_free_full(actions, g_object_unref);
  if (!found)
    return say(kNotHere, std::string("cannot ask: polkit does not know the action ") + kAction +
                             " (the app installs it as " + kActionFile + ")");
  return std::nullopt;
}

// One check of this process against the action, run on the main loop so that a signal can
// cancel it while the agent waits for the person.
struct Check {
  GMainLoop* loop = nullptr;
  GCancellable* cancel = nullptr;
  PolkitAuthorizationResult* result = nullptr;
  GError* error = nullptr;
  bool interrupted = false;
};

void check_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* check = static_cast<Check*>(data);
  check->result =
      polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), res, &check->error);
  g_main_loop_quit(check->loop);
}

gboolean interrupt(gpointer data) {
  auto* check = static_cast<Check*>(data);
  check->interrupted = true;
  // polkit withdraws the request from the agent, and the check ends as cancelled.
  g_cancellable_cancel(check->cancel);
  return G_SOURCE_CONTINUE;
}

// The exit for the check's answer; without `interactive`, nothing when the person is to be asked.
std::optional<int> run_check(PolkitAuthority* authority, PolkitSubject* subject, bool interactive) {
  Check check;
  Owned<GCancellable> cancel(g_cancellable_new());
  check.cancel = cancel.get();
  check.loop = g_main_loop_new(nullptr, FALSE);
  guint sources[3] = {};
  int i = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sources[i++] = g_unix_signal_add(sig, interrupt, &check);
  polkit_authority_check_authorization(authority, subject, kAction, nullptr,
                                       interactive
                                           ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
                                           : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE,
                                       check.cancel, check_done, &check);
  g_main_loop_run(check.loop);
  for (guint s : sources) g_source_remove(s);
  g_main_loop_unref(check.loop);

  Owned<PolkitAuthorizationResult> result(check.result);
  ErrorHolder error;
  error.e = check.error;
  if (check.interrupted || g_error_matches(error.e, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error.e, POLKIT_ERROR, POLKIT_ERROR_CANCELLED))
    return say(kCancelled, "not confirmed: the request was cancelled");
  if (error.e != nullptr) {
    if (polkit_absent(error.e))
      return say(kNoPolkit,
                 "cannot ask: polkit is not running on this computer (" + text(error.e) + ")");
    return say(kFailed, "not confirmed: polkit could not check: " + text(error.e));
  }
  if (polkit_authorization_result_get_is_authorized(result.get())) return kVerified;
  if (polkit_authorization_result_get_dismissed(result.get()))
    return say(kCancelled, "not confirmed: the request was dismissed");
  if (polkit_authorization_result_get_is_challenge(result.get())) {
    if (!interactive) return std::nullopt;
    return say(kNoAgent,
               "cannot ask: no polkit authentication agent answers for this session (a desktop "
               "session starts one)");
  }
  if (!interactive)
    return say(kNotHere, std::string("cannot ask: the system's polkit rules refuse ") + kAction +
                             " to this account");
  return say(kNotAccepted,
             "not confirmed: the authentication did not succeed (a wrong password, or the agent "
             "closed)");
}

}  // namespace

int main(int argc, char** argv) {
  // The app passes its prompt; the agent shows the action's own message, which is the same text
  // (polkit takes no message from an unprivileged caller).
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [PROMPT]\n", argv[0]);
    return kUsage;
  }
  ErrorHolder error;
  Owned<PolkitAuthority> authority(polkit_authority_get_sync(nullptr, &error.e));
  if (authority.get() == nullptr)
    return say(kNoPolkit,
               "cannot ask: polkit cannot be reached on the system bus: " + text(error.e));
  if (auto refused = check_action_installed(authority.get())) return *refused;
  // This process is the subject: the agent of its session (or one registered for it) answers.
  Owned<PolkitSubject> subject(polkit_unix_process_new_for_owner(static_cast<gint>(getpid()), 0,
                                                                 static_cast<gint>(getuid())));
  // First without asking: the system's rules may refuse the action outright, or grant it.
  if (auto answer = run_check(authority.get(), subject.get(), false)) return *answer;
  return *run_check(authority.get(), subject.get(), true);
}
