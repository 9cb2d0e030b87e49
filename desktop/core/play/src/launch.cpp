#include "tarvel/play/launch.hpp"

#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "pool.hpp"
#include "tarvel/api/endpoints.hpp"
#include "tarvel/contracts/encoding.hpp"
#include "tarvel/device/device_identity.hpp"
#include "tarvel/folders/atomic_file.hpp"
#include "tarvel/json/codec.hpp"
#include "tarvel/json/text_writer.hpp"
#include "tarvel/play/launch_plan.hpp"
#include "tarvel/play/service.hpp"
#include "tarvel/saves/accounts.hpp"
#include "tarvel/saves/restore.hpp"
#include "tarvel/saves/sync_run.hpp"

namespace tarvel::play {
namespace {

using errors::CommandError;

// The answer of a lookup that has landed; one that could not run (the pool closing) is no answer.
template <class T>
std::optional<T> landed(const std::shared_future<T>& lookup) {
  try {
    return lookup.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

template <class T>
bool in(const std::shared_future<T>& lookup) {
  return lookup.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs `lookup` on the lookups' pool and wakes the launch once it has landed, or did not run.
template <class T>
std::shared_future<T> in_background(std::function<T()> lookup, std::shared_ptr<LaunchWait> wait) {
  struct Landing {
    std::promise<T> answer;
    std::shared_ptr<LaunchWait> wait;
    ~Landing() {
      { const std::promise<T> broken = std::move(answer); }  // no answer when the lookup never ran
      wait->changed();
    }
  };
  auto landing = std::shared_ptr<Landing>(new Landing{{}, std::move(wait)});
  auto answer = landing->answer.get_future().share();
  spawn_lookup([lookup = std::move(lookup), landing]() mutable {
    // A launch the player hurried before its turn came needs no answer: it never goes out, and holds no
    // thread other launches' lookups wait for.
    if (!landing->wait->hurried()) landing->answer.set_value(lookup());
    landing.reset();
  });
  return answer;
}

// What a launch asks the store, all at once: the library, and unless cloud saves are skipped the game's
// details and the cloud-save list. Each waits for the store however slow, up to its own time-out; only
// the player going on without them (`LaunchWait::play_now`) ends the wait sooner.
struct Lookups {
  std::shared_future<BackendAnswer<records::LibraryResponse>> library;
  std::optional<std::shared_future<BackendAnswer<records::GameDetail>>> game;
  std::optional<std::shared_future<saves::sync::ListedSlots>> slots;
  // The launch's own copy of the client, whose requests the player's going on ends; none while the
  // store can't be used.
  std::shared_ptr<api::StoppableClient> client;
};

Lookups start_lookups(PlayService& service, std::string_view slug, bool cloud_saves,
                      const std::shared_ptr<LaunchWait>& wait) {
  const std::shared_ptr<PlayBackend> backend = service.backend();
  Lookups lookups;
  lookups.library = service.library_lookup([wait] { wait->changed(); });
  if (!cloud_saves) return lookups;
  lookups.game = in_background<BackendAnswer<records::GameDetail>>(
      [backend, slug = std::string(slug)] { return backend->game(slug); }, wait);
  if (const auto shared = backend->online_client()) {
    lookups.client = std::make_shared<api::StoppableClient>(shared, wait->stop());
    saves::SyncState seen = saves::sync::load_sync_state(*service.saves(), slug);
    // A game whose stored rules keep its saves off asks for the list only if fresh rules turn them on.
    if (!seen.rules || seen.rules->enabled) {
      lookups.slots = in_background<saves::sync::ListedSlots>(
          [client = lookups.client, seen = std::move(seen), slug = std::string(slug)]() mutable {
            return saves::sync::ListedSlots{std::move(seen),
                                            api::list_save_slots(client->client(), slug, false)};
          },
          wait);
    }
  }
  return lookups;
}

// A restore that couldn't be settled (its save folder away, or a step failing) holds the launch: the game
// would write its saves over half-replaced ones, or make a new save folder where the real one's drive
// mounts. The player's word lets it start: skipping cloud saves, or giving the restore up (the saves as
// they stand kept, backed up first, or while its folder is away, left for when it is back).
std::optional<CommandError> restore_waiting(const saves::SaveSync& sync, std::string_view slug,
                                            const saves::SyncResult& result, bool skipped = false) {
  if (!saves::restore_waiting(sync.folder(), slug)) return std::nullopt;
  std::string why = result ? std::string("its save folder can't be seen.") : result.error().message;
  if (!why.ends_with('.')) why += '.';
  const std::string held =
      "This game's saves are still being replaced from an earlier restore, and that "
      "can't be finished now: " +
      why;
  if (skipped) {
    return CommandError::make("restore-waiting",
                              held +
                                  " The game isn't started until it is, so it can't change saves that are "
                                  "half replaced; keep the saves as they are now (they're backed up first) "
                                  "to play with them.");
  }
  if (saves::restore_out_of_reach(sync, slug)) {
    return CommandError::make(
        "restore-waiting",
        held +
            " The game isn't started until it is, so it can't make a new save folder in its place; "
            "launch it with cloud saves skipped to play without those saves, or give the restore up. Either "
            "way, once the folder is back the launcher makes it one whole save again and takes away the "
            "files it left there.");
  }
  return CommandError::make(
      "restore-waiting",
      held +
          " The game isn't started until it is, so it can't make a new save folder in its place; launch "
          "it with cloud saves skipped to play without those saves, or keep the saves as they are now "
          "(they're backed up first) to play with them.");
}

struct BeforeLaunch {
  std::optional<frontend::SyncOutcome> outcome;
  std::optional<CommandError> error;
};

// The cloud-save step before the game starts; a conflict refuses the launch, any other failure is only
// reported with the result.
std::expected<BeforeLaunch, CommandError> before_launch_saves(PlayService& service, std::string_view slug,
                                                              std::string_view platform, bool online,
                                                              const Lookups& lookups, LaunchWait& wait) {
  const saves::SaveSync& sync = *service.saves();
  const std::shared_ptr<PlayBackend> backend = service.backend();
  // An offline launch, or one the player hurried, has no store to wait for: the saved details are all
  // there is, and the saves stay as they are.
  const bool answered =
      online && wait.wait_for([&] { return in(*lookups.game) && (!lookups.slots || in(*lookups.slots)); });
  if (auto ended = wait.ended()) return std::unexpected(std::move(*ended));
  std::optional<BackendAnswer<records::GameDetail>> game;
  if (answered) game = landed(*lookups.game);
  if (!game) game = backend->saved_game(slug);
  if (*game) {
    saves::sync::update_rules(sync, slug, (*game)->data.cloud_saves, platform);
  }
  const auto client =
      answered && lookups.client && backend->online_client() ? lookups.client->client() : nullptr;
  std::optional<saves::sync::ListedSlots> listed;
  if (client && lookups.slots) listed = landed(*lookups.slots);
  // A save folder something is writing is waited for only as long as a press may take, and not at all
  // once the player goes on without the store: the sync then leaves it waiting ("save-changing"), read by
  // a pass once it rests, and the game starts.
  saves::sync::await_rest(sync, slug, sync.quiet_rule().press, wait.stop());
  // Saves of another account that signed in here are not touched until the player chooses.
  const saves::SyncResult result = saves::sync::sync_before_launch_for(sync, slug, client, std::move(listed),
                                                                       backend->signed_in_subject());
  service.emit_saves(slug, frontend::SyncPhase::BeforeLaunch, result);
  if (auto waiting = restore_waiting(sync, slug, result)) return std::unexpected(std::move(*waiting));
  if (!result) return BeforeLaunch{std::nullopt, result.error()};
  if (const auto* conflict = std::get_if<frontend::outcome::Conflict>(&*result);
      conflict && conflict->conflict.other_account) {
    return std::unexpected(CommandError::from_texts(
        "save-conflict",
        "The saves of this game on this computer are another account's. Choose which saves to play with "
        "first, or launch with cloud saves skipped."));
  }
  if (std::holds_alternative<frontend::outcome::Conflict>(*result)) {
    return std::unexpected(CommandError::from_texts(
        "save-conflict",
        "The cloud save and the save on this computer both changed. Choose which to keep first, or launch "
        "with cloud saves skipped."));
  }
  return BeforeLaunch{*result, std::nullopt};
}

}  // namespace

std::string launch_result_json(const LaunchResult& result) {
  std::string out;
  json::TextWriter w(out, json::TextWriter::Layout::Compact);
  w.begin_object();
  w.key("sessionId");
  w.string(result.session_id);
  w.key("offline");
  w.boolean(result.offline);
  w.key("saves");
  if (result.saves) {
    frontend::write_sync_outcome(w, *result.saves);
  } else {
    w.null();
  }
  json::write_member(w, "savesError", result.saves_error);
  w.end_object();
  return out;
}

std::expected<void, CommandError> check_game_slug(std::string_view slug) {
  if (!contracts::encoding::is_slug(slug))
    return std::unexpected(CommandError::from_texts("not-found", "There is no such game."));
  return {};
}

std::string_view platform_text(contracts::Platform platform) {
  return contracts::as_str(platform);
}

bool channel_allowed(const records::LibraryEntry& entry, std::string_view platform,
                     records::GameChannel channel) {
  if (channel == records::GameChannel::Stable) return true;
  const auto builds = entry.channels.find(std::string(platform));
  if (builds == entry.channels.end()) return false;
  return std::ranges::any_of(builds->second,
                             [&](const records::ChannelBuild& b) { return b.channel == channel; });
}

std::expected<LaunchResult, CommandError> launch_game(PlayService& service, std::string_view slug,
                                                      const InstalledLaunch& installed,
                                                      const options::LaunchOptions& options) {
  if (installed.game_slug != slug) {
    return std::unexpected(CommandError::from_texts("not-installed", "That folder holds a different game."));
  }
  auto plan = launch_plan(installed.dir, installed.launch, options);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const std::string platform(platform_text(installed.platform));

  bool online = false;
  const std::shared_ptr<PlayBackend> backend = service.backend();
  std::shared_ptr<LaunchWait> wait = service.launch_wait(slug);
  if (!wait) wait = std::make_shared<LaunchWait>();  // a launch its caller did not reserve
  // Reserved as the launcher closes: it asks the store nothing.
  if (auto ended = wait->ended()) return std::unexpected(std::move(*ended));
  const Lookups lookups = start_lookups(service, slug, !options.skip_cloud_saves, wait);
  std::optional<BackendAnswer<records::LibraryResponse>> fresh;
  if (wait->wait_for([&] { return in(lookups.library); })) fresh = landed(lookups.library);
  if (auto ended = wait->ended()) return std::unexpected(std::move(*ended));
  // The store was there when Play was pressed and the launch waited for it, but it never answered: the
  // player, who was told the launch checks with it, is told it went on without.
  const bool unanswered = fresh && lookups.client && (*fresh ? (*fresh)->offline : fresh->error().network);
  auto library = fresh ? std::move(*fresh) : backend->saved_library();
  if (library && !library->offline) {
    const auto& items = library->data.items;
    const auto entry = std::ranges::find_if(items, [&](const records::LibraryEntry& e) {
      return e.game.id == installed.game_id || e.game.slug == slug;
    });
    if (entry == items.end()) {
      return std::unexpected(CommandError::from_texts("not-owned", "This game isn't in your library."));
    }
    if (!channel_allowed(*entry, platform, installed.channel)) {
      return std::unexpected(CommandError::from_texts(
          "channel-not-allowed",
          "You no longer have access to this game's channel. Switch to the stable channel."));
    }
    online = true;
  } else if (!library && !library.error().network) {
    return std::unexpected(CommandError::make(library.error().code, library.error().message));
  }

  LaunchResult result;
  result.offline = !online;
  if (!options.skip_cloud_saves) {
    auto saves = before_launch_saves(service, slug, platform, online, lookups, *wait);
    if (!saves) return std::unexpected(std::move(saves.error()));
    result.saves = std::move(saves->outcome);
    result.saves_error = std::move(saves->error);
    if (unanswered && result.saves && std::holds_alternative<frontend::outcome::Offline>(*result.saves)) {
      result.saves.reset();
      result.saves_error = CommandError::from_texts(
          "network", "Tarvel didn't answer, so they weren't checked before the game started.");
    }
  } else if (auto handed = saves::sync::hand_over_for_play(*service.saves(), slug,
                                                           backend->signed_in_subject(), wait->stop());
             !handed) {
    // Another account's waiting save could not be kept aside: the play would change it.
    if (auto waiting = restore_waiting(*service.saves(), slug, std::unexpected(handed.error()), true))
      return std::unexpected(std::move(*waiting));
    return std::unexpected(std::move(handed.error()));
  }

  const auto spawn_failed = [](const std::string& why) {
    return std::unexpected(CommandError::make("spawn-failed", "The game couldn't be started: " + why));
  };
  // From here a sign-out no longer ends the launch: its game runs, listed and stoppable like any other.
  if (auto go = service.begin_start(slug); !go) return std::unexpected(std::move(go.error()));
  // The game waits until its session is stored, so a launcher that dies at any point of this never
  // leaves a game running unrecorded; the marker, gone once the game is let run, tells a later start
  // that a stored session's game never ran. A game whose play can't be recorded is not started.
  const std::string session_id = device::new_uuid_v4();
  const auto marker = service.sessions().launch_marker(session_id);
  if (auto made = folders::write_file_atomic(marker, ""); !made) {
    return std::unexpected(sessions::store_failure(made.error()));
  }
  auto held = spawn_held({plan->program, plan->args, plan->working_dir, plan->env}, marker);
  if (!held) {
    (void)::unlink(marker.c_str());
    return spawn_failed(held.error());
  }
  const auto pid = static_cast<std::uint32_t>(held->pid());
  const std::int64_t started = service.clock()->now_ms();
  const std::int64_t started_monotonic = service.clock()->monotonic_ms();
  sessions::RunningSession session{session_id,
                                   std::string(slug),
                                   installed.game_id,
                                   service.backend()->device_id(),
                                   pid,
                                   process_start_time(pid).value_or(0),
                                   started,
                                   started,
                                   options.skip_cloud_saves,
                                   std::nullopt,
                                   started_monotonic,
                                   static_cast<std::uint32_t>(held->game_pid()),
                                   held->game_start()};
  if (auto who = service.backend()->signed_in_subject(); !who.empty()) session.account = std::move(who);
  if (auto boot = service.clock()->boot_id(); !boot.empty()) session.boot_id = std::move(boot);
  if (auto stored = service.sessions().start_session(session); !stored) {
    { const HeldProcess dropped = std::move(*held); }  // unreleased, the child ends without running anything
    (void)::unlink(marker.c_str());
    return std::unexpected(sessions::store_failure(stored.error()));
  }
  auto process = std::move(*held).release();
  if (!process) {
    (void)service.sessions().forget_session(session.id);
    (void)::unlink(marker.c_str());
    return spawn_failed(process.error());
  }
  service.track_running_game(session, std::move(*process));
  result.session_id = session.id;
  return result;
}

std::expected<LaunchResult, CommandError> launch(PlayService& service, std::string_view slug,
                                                 const ReadInstall& read_install,
                                                 const options::LaunchOptions& options) {
  if (auto valid = check_game_slug(slug); !valid) return std::unexpected(std::move(valid.error()));
  if (!service.try_reserve(slug)) {
    return std::unexpected(CommandError::from_texts("already-running", "This game is already running."));
  }
  service.emit_state(slug, frontend::PlayState::Launching, std::nullopt);
  auto result = [&]() -> std::expected<LaunchResult, CommandError> {
    auto installed = read_install();
    if (!installed) return std::unexpected(std::move(installed.error()));
    return launch_game(service, slug, *installed, options);
  }();
  if (!result) {
    service.release_reservation(slug);
    service.emit_state(slug, frontend::PlayState::Failed, result.error().message);
  }
  return result;
}

}  // namespace tarvel::play
