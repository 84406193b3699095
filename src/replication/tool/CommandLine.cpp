// The replica tool's command line: CLI11 reads the words, the command table says what each
// command takes, and this file checks one against the other and calls the command's handler.
//
// Options go before or after the command, a command's own ones too (whether it takes them is
// checked once the command is known); an option's value follows it as the next word or after
// '='; "--" ends the options; -h is the only short option. A command line that is not understood
// is a usage error: one line on standard error in the tool's own words (not CLI11's) and exit
// status 2. Every command's output is checked to have been written.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"

namespace quorvel::replica_tool {

namespace {

bool g_failurePrinted = false;

int RunHelp(const Invocation& call);

const Command kHelp = {"help",
                       "help [COMMAND]",
                       "Describes COMMAND, as 'quorvel-replica COMMAND --help' does; without one, "
                       "lists the\ncommands.",
                       RunHelp,
                       kOperandOptional,
                       1};

// Every command, in the order the general help lists them.
const std::vector<Command>& AllCommands() {
    static const std::vector<Command> all = [] {
        std::vector<Command> commands;
        for (std::span<const Command> group :
             {ReplicaCommands(), InspectCommands(), PeopleCommands(), VerifyCommands(),
              RemoteCommands(), ReportCommands(), std::span<const Command>(&kHelp, 1)})
            commands.insert(commands.end(), group.begin(), group.end());
        return commands;
    }();
    return all;
}

const Command* FindCommand(const std::string& name) {
    for (const Command& c : AllCommands())
        if (name == c.name) return &c;
    return nullptr;
}

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: quorvel-replica [--busy-timeout MS] COMMAND ARGS...\n\n"
                 "Keeps copies of an SQLite database in step. Commands:\n");
    for (const Command& c : AllCommands()) std::fprintf(out, "  %s\n", c.usage);
    std::fprintf(out,
                 "\nEvery command takes --busy-timeout=MS (or --busy-timeout MS), before or after "
                 "it: how\nlong to wait for another program's lock on a replica (default 5000). "
                 "Words after '--'\nare no options.\n"
                 "Run 'quorvel-replica help COMMAND' or 'quorvel-replica COMMAND --help' for "
                 "details,\n'quorvel-replica --version' for the version.\n");
}

void PrintCommandHelp(const Command& c) {
    std::printf("usage: quorvel-replica %s\n\n%s\n", c.usage, c.help);
    if (c.flags & kWaitsForLocks)
        std::printf(
            "\n--busy-timeout MS, --busy-timeout=MS: how long to wait for another program's "
            "lock on a\nreplica before failing (default 5000).\n");
}

int RunHelp(const Invocation& call) {
    if (call.operands.empty()) {
        PrintUsage(stdout);
        return 0;
    }
    const Command* c = FindCommand(call.operands[0]);
    if (!c) {
        PrintFailure("unknown command '" + call.operands[0] + "' (try --help)");
        return kUsageError;
    }
    PrintCommandHelp(*c);
    return 0;
}

// What the command line asked for once CLI11 has read it; message is empty when it makes sense,
// else the usage error to print.
struct Request {
    const Command* command = nullptr;
    Invocation call;
    bool help = false;
    bool version = false;
    std::string message;
};

// The options of one command, as CLI11 fills them.
struct CommandOptions {
    const Command* command = nullptr;
    CLI::App* app = nullptr;
    bool help = false;
    std::vector<std::string> operands;
    bool json = false, full = false, all = false;
    CLI::Option* restore = nullptr;
    CLI::Option* dismiss = nullptr;
    CLI::Option* dismissAll = nullptr;
};

bool IsFlagName(const std::string& name) {
    for (const char* flag : {"help", "version", "json", "full", "all", "dismiss-all"})
        if (name == flag) return true;
    return false;
}

// --busy-timeout's value (milliseconds) or --exchange-timeout's (seconds): a whole number, 0 or
// more.
bool ParseMilliseconds(const std::string& text, long long* ms) {
    char* end = nullptr;
    *ms = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && !*end && *ms >= 0;
}

bool TakesValue(const std::string& word) {
    return word == "--busy-timeout" || word == "--exchange-timeout" || word == "--restore" ||
           word == "--dismiss";
}

// A word that begins with a single "-" (but -h) is no option: -h is the only short one. After
// the command such words have always been operands: a file named "-x.db", the path serve is
// given by the near side. CLI11 would take them for short options, so each is handed to it as a
// stand-in that it reads as an operand or an option's value, and is read back afterwards. A word
// that already begins like a stand-in is hidden too, so that every stand-in reads back as the
// word it hides. Before the command such a word is an unknown option (CLI11 would read "-hq" as
// -h and -q).
class DashWords {
public:
    void Hide(std::vector<std::string>* words) {
        for (std::string& w : *words)
            if (w.rfind(kMark, 0) == 0) HideWord(&w);
        size_t at = 0;
        while (at < words->size() && (*words)[at].rfind('-', 0) == 0) {
            const std::string& w = (*words)[at];
            if (IsShort(w) && w != "-h") {
                unknown_.push_back(w);
                words->erase(words->begin() + static_cast<std::ptrdiff_t>(at));
                continue;
            }
            at += TakesValue(w) ? 2 : 1;
        }
        if (at >= words->size() || !FindCommand((*words)[at])) return;
        for (auto it = words->begin() + at + 1; it != words->end(); ++it) {
            if (IsShort(*it) && *it != "-h") HideWord(&*it);
        }
    }

    // Every word that begins with the mark is a stand-in, since Hide hid every such word.
    std::string Restore(const std::string& word) const {
        if (word.rfind(kMark, 0) != 0) return word;
        size_t index = 0;
        const char* digits = word.c_str() + std::strlen(kMark);
        const char* end = word.c_str() + word.size();
        if (std::from_chars(digits, end, index).ptr != end || index >= hidden_.size()) return word;
        return hidden_[index];
    }

    // The words before the command that began with a single "-".
    const std::vector<std::string>& Unknown() const { return unknown_; }

private:
    static bool IsShort(const std::string& w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

    void HideWord(std::string* w) {
        hidden_.push_back(std::move(*w));
        *w = kMark + std::to_string(hidden_.size() - 1);
    }

    static constexpr const char* kMark = "\x1f";
    std::vector<std::string> hidden_;
    std::vector<std::string> unknown_;
};

// Which of conflicts' resolving options was given, before or after the command, checked: one at
// most, with its id.
std::string ReadAction(const CommandOptions& before, const CommandOptions& after,
                       const DashWords& dashWords, Invocation* call) {
    size_t given = 0;
    for (const CommandOptions* o : {&before, &after})
        given += o->restore->count() + o->dismiss->count() + o->dismissAll->count();
    if (given == 0) return "";
    if (given > 1) return "give one of --restore, --dismiss and --dismiss-all";
    const CommandOptions& o =
        before.restore->count() + before.dismiss->count() + before.dismissAll->count() ? before
                                                                                       : after;
    if (o.dismissAll->count()) {
        call->action = "dismiss-all";
    } else {
        CLI::Option* option = o.restore->count() ? o.restore : o.dismiss;
        call->action = option == o.restore ? "restore" : "dismiss";
        call->id = option->results().empty() ? "" : dashWords.Restore(option->results().front());
        if (call->id.empty())
            return "--" + call->action + " takes a conflict id (conflicts lists them)";
    }
    if (call->json || call->full || call->all)
        return "--" + call->action + " takes no --json, --full or --all";
    return "";
}

Request Parse(int argc, char** argv) {
    Request r;
    // CLI11 reads the words before "--"; those after it are operands whatever they look like.
    // A flag given a value (--json=1) is no option the tool knows; CLI11 would read it as one.
    std::vector<std::string> words, afterMark;
    std::string flagWithValue;
    bool marked = false;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (!marked && w == "--")
            marked = true;
        else
            (marked ? afterMark : words).push_back(std::move(w));
    }
    DashWords dashWords;
    dashWords.Hide(&words);
    for (auto it = words.begin(); it != words.end();) {
        const size_t eq = it->find('=');
        if (it->rfind("--", 0) == 0 && eq != std::string::npos &&
            IsFlagName(it->substr(2, eq - 2))) {
            if (flagWithValue.empty()) flagWithValue = *it;
            it = words.erase(it);
        } else {
            ++it;
        }
    }

    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    app.require_subcommand(0, 1);
    app.add_flag("-h,--help", r.help);
    app.add_flag("--version", r.version);
    std::string busyTimeout;
    CLI::Option* busy = app.add_option("--busy-timeout", busyTimeout)
                            ->expected(0, 1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string exchangeTimeout;
    CLI::Option* limit = app.add_option("--exchange-timeout", exchangeTimeout)
                             ->expected(0, 1)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // The options that flags give a command, added to o's app.
    auto addOptions = [](CommandOptions& o, unsigned flags) {
        if (flags & kTakesJson) o.app->add_flag("--json", o.json);
        if (flags & kListsConflicts) {
            o.app->add_flag("--full", o.full);
            o.app->add_flag("--all", o.all);
        }
        if (flags & kResolves) {
            for (auto [option, name] :
                 {std::pair{&o.restore, "--restore"}, {&o.dismiss, "--dismiss"}})
                *option = o.app->add_option(name)->expected(0, 1)->multi_option_policy(
                    CLI::MultiOptionPolicy::TakeAll);
            o.dismissAll = o.app->add_flag("--dismiss-all");
        }
    };
    // A command's own options may come before it too; whether it takes them is checked once
    // the command is known.
    CommandOptions before;
    before.app = &app;
    addOptions(before, kTakesJson | kListsConflicts | kResolves);
    std::deque<CommandOptions> commands;
    for (const Command& c : AllCommands()) {
        CommandOptions& o = commands.emplace_back();
        o.command = &c;
        o.app = app.add_subcommand(c.name);
        o.app->set_help_flag();
        o.app->allow_extras();
        o.app->fallthrough();
        o.app->add_flag("-h,--help", o.help);
        o.app->add_option("operands", o.operands);
        addOptions(o, c.flags);
    }
    try {
        app.parse(std::vector<std::string>(words.rbegin(), words.rend()));
    } catch (const CLI::ParseError& e) {
        std::string line = e.what();
        r.message = line + " (try --help)";
        return r;
    }

    const CommandOptions* chosen = nullptr;
    std::vector<std::string> dashOperands;  // the operands before "--", that could be options
    for (const CommandOptions& o : commands)
        if (o.app->parsed()) chosen = &o;
    std::vector<std::string> unknown = dashWords.Unknown();
    for (const std::string& w : app.remaining(true))
        if (w != "--") unknown.push_back(dashWords.Restore(w));
    if (!chosen && !afterMark.empty() && unknown.empty()) {
        // "quorvel-replica -- sync a b": the command is the first word after the mark.
        for (CommandOptions& o : commands)
            if (o.command->name == afterMark.front()) chosen = &o;
        if (!chosen) {
            r.message = "unknown command '" + afterMark.front() + "' (try --help)";
            return r;
        }
        afterMark.erase(afterMark.begin());
    }
    if (chosen) {
        r.command = chosen->command;
        r.help = r.help || chosen->help;
        r.call.command = chosen->command->name;
        for (const std::string& w : chosen->operands)
            r.call.operands.push_back(dashWords.Restore(w));
        dashOperands = r.call.operands;
        r.call.operands.insert(r.call.operands.end(), afterMark.begin(), afterMark.end());
        r.call.json = chosen->json || before.json;
        r.call.full = chosen->full || before.full;
        r.call.all = chosen->all || before.all;
        // Options before the command that it does not take.
        const unsigned flags = chosen->command->flags;
        auto notTaken = [&](unsigned flag, std::initializer_list<CLI::Option*> options) {
            if (flags & flag) return;
            for (CLI::Option* option : options)
                if (option->count()) unknown.insert(unknown.begin(), option->get_name());
        };
        notTaken(kTakesJson, {app.get_option("--json")});
        notTaken(kListsConflicts, {app.get_option("--full"), app.get_option("--all")});
        notTaken(kResolves, {before.restore, before.dismiss, before.dismissAll});
    }
    // help --help, help COMMAND --help: the help command does what is asked of it.
    if (r.command && r.command->handler == RunHelp) r.help = false;
    if (r.help || r.version) return r;

    const std::string tryHelp = r.command ? std::string(" (try ") + r.command->name + " --help)"
                                          : std::string(" (try --help)");
    if (busy->count()) {
        long long ms = 0;
        if (!ParseMilliseconds(dashWords.Restore(busyTimeout), &ms)) {
            r.message = "--busy-timeout takes a number of milliseconds";
            return r;
        }
        replication::SetBusyTimeout(std::chrono::milliseconds(ms));
    }
    if (limit->count()) {
        long long seconds = 0;
        if (r.command && !(r.command->flags & kLimitsTime)) {
            r.message = "unknown option '--exchange-timeout'" + tryHelp;
            return r;
        }
        if (!ParseMilliseconds(dashWords.Restore(exchangeTimeout), &seconds) ||
            seconds > 2000000000) {
            r.message = "--exchange-timeout takes a number of seconds (0: no limit)";
            return r;
        }
        r.call.exchange_timeout_seconds = static_cast<int>(seconds);
    }
    if (!flagWithValue.empty()) {
        r.message = "unknown option '" + flagWithValue + "'" + tryHelp;
        return r;
    }
    for (const std::string& w : unknown) {
        if (w.size() > 1 && w[0] == '-') {
            r.message = "unknown option '" + w + "'" + tryHelp;
            return r;
        }
        if (!r.command) {
            r.message = "unknown command '" + w + "' (try --help)";
            return r;
        }
    }
    if (!r.command) {
        r.message = "no command given (try --help)";
        return r;
    }
    if (r.command->flags & kResolves) {
        r.message = ReadAction(before, *chosen, dashWords, &r.call);
        if (!r.message.empty()) return r;
    }
    const int given = static_cast<int>(r.call.operands.size());
    if (given == r.command->operands ||
        (given == r.command->operands - 1 && (r.command->flags & kOperandOptional)))
        return r;
    // A word like "-q" among too many operands was meant as an option, which the tool has not.
    for (const std::string& w : dashOperands) {
        if (w.size() > 1 && w[0] == '-') {
            r.message = "unknown option '" + w + "'" + tryHelp;
            return r;
        }
    }
    r.message = std::string("usage: quorvel-replica ") + r.command->usage;
    return r;
}

// Commands that change a replica's own bookkeeping run where the replica is: a replica named
// ssh://... is refused with one line naming its machine.
bool RefuseRemote(const Command& c, const Invocation& call) {
    if (!(c.flags & kHereOnly) && call.action.empty()) return false;
    for (const std::string& operand : call.operands) {
        std::string host;
        quorvel::Status st = replication::MachineOf(operand, &host);
        if (!st) {
            PrintFailure(st.message());
            return true;
        }
        if (host.empty()) continue;
        PrintFailure(call.command + (call.action.empty() ? "" : " --" + call.action) +
                     " works on replicas of this machine only; run it on " + host);
        return true;
    }
    return false;
}

// status, or failure when standard output could not be written: a command whose results were
// lost has failed, whatever it did.
int CheckOutput(int status, int failure) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    if (FailurePrinted()) return status == 0 ? failure : status;
    PrintFailure("cannot write the output");
    return failure;
}

}  // namespace

int Failed(const quorvel::Status& st) {
    PrintFailure(st.message());
    return 1;
}

void PrintFailure(const std::string& message) {
    std::string line = message;
    for (char& ch : line)
        if (ch == '\n' || ch == '\r') ch = ' ';
    std::fprintf(stderr, "quorvel-replica: %s\n", line.c_str());
    g_failurePrinted = true;
}

bool FailurePrinted() { return g_failurePrinted; }

int RunCommandLine(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return kUsageError;
    }
    Request r = Parse(argc, argv);
    if (r.help) {
        if (r.command)
            PrintCommandHelp(*r.command);
        else
            PrintUsage(stdout);
        return CheckOutput(0, 1);
    }
    if (r.version) {
        std::printf("quorvel-replica (Quorvel) %s\n", QUORVEL_VERSION);
        return CheckOutput(0, 1);
    }
    if (!r.message.empty()) {
        PrintFailure(r.message);
        return kUsageError;
    }
    if (RefuseRemote(*r.command, r.call)) return r.command->failure;
    return CheckOutput(r.command->handler(r.call), r.command->failure);
}

}  // namespace quorvel::replica_tool
