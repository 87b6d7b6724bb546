// Every refusal of the tool, run through the executable: the exact message on standard error,
// the exit status, and that nothing was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "phase_file.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

using test_support::folder_entries;
using test_support::run_tool;
using test_support::ScratchFolder;
using test_support::write_text;

// The tool's exit status when the phase file itself reads correctly but the library turns a
// transfer down, such as a send address of 0x20002, which is not a multiple of 4. Scripts can tell
// this apart from a malformed file, so moving a check from one stage to the other changes the
// status a row must expect.
constexpr int BUILD_FAILED = 1;
// The status for whatever is refused before the library is asked: JSON that does not parse,
// unknown, missing or repeated keys, values out of range, and also wrong command lines and
// unusable paths. The command-line test below expects this status for its whole table.
constexpr int BAD_INPUT = 2;

// A phase file around one transfer's fields.
std::string one_transfer(const std::string& fields) {
  // The text opens the transfer's brace and closes it after `fields`, so `fields` must be the bare
  // inside of an object, with its own commas. Splicing text rather than building a JSON value lets
  // a row hold what a JSON object could not, such as "words" written twice.
  return R"({"card": "d440", "transfers": [{)" + fields + "}]}";
}
// The fields of a transfer the tool accepts, without braces, so rows can append to it: GOOD + R"(,
// "words": 9)" gives a repeated key. Other rows lean on its values: "reserved": [1] is refused
// because tile 1 is already the receiver here, and the command-line test needs tiles 5 and 9 to
// stay out of it.
const std::string GOOD =
    R"("source": 0, "receivers": [1], "words": 8, "send_address": "0x20000", "receive_address": "0x50000")";

// One row of the table is one run of the tool on its own phase file. Only the file's text changes
// between rows; the command line is the same for all of them.
struct Refusal {
  const char* name;
  std::string phase;  // written to phase.json; the tool runs `build phase.json -o out`
  // Either BAD_INPUT or BUILD_FAILED, depending on whether reading the file or building the phase
  // refuses it. The exit status is compared as well as the text, because the message alone does
  // not say which stage stopped the run.
  int status;
  // Compared for equality, not searched for a part, so each row includes the final newline and any
  // extra warning line would fail it. The messages begin with the file name as it was given on the
  // command line, phase.json, without a folder in front.
  std::string message;  // the whole of standard error
};

// The rows run from the outside of the file inwards: JSON syntax, then top-level keys, then one
// transfer's fields, then limits that depend on several fields, and last what the library refuses.
// A new rule of the reader belongs with the BAD_INPUT rows, a new rule of the library with the
// BUILD_FAILED rows at the end.
TEST(refusals, phase_files_are_refused_with_the_place_and_the_reason) {
  const std::vector<Refusal> table = {
      {"syntax error", "{\"card\": \"d440\",\n \"transfers\": [}", BAD_INPUT,
       "phase.json:2:16: syntax error while parsing value - unexpected '}'; expected '[', '{', "
       "or a literal\n"},
      {"truncated file", "{\"card\": \"d440\"", BAD_INPUT,
       "phase.json:1:16: syntax error while parsing object - unexpected end of input; expected "
       "'}'\n"},
      {"not an object", "[]", BAD_INPUT,
       "phase.json: top level: expected an object with \"card\" and \"transfers\", found a list\n"},
      {"missing card", R"({"transfers": []})", BAD_INPUT,
       "phase.json: top level: missing \"card\" (the card the phase runs on, \"d440\")\n"},
      {"unknown card", R"({"card": "d450", "transfers": []})", BAD_INPUT,
       "phase.json: card: \"d450\" is not a known card (the tool knows \"d440\")\n"},
      {"misspelt top-level key", R"({"card": "d440", "transfer": []})", BAD_INPUT,
       "phase.json: top level: unknown key \"transfer\" (did you mean \"transfers\"?)\n"},
      {"unrelated top-level key", R"({"card": "d440", "transfers": [], "seed": 4})", BAD_INPUT,
       "phase.json: top level: unknown key \"seed\" (known keys: card, description, "
       "transfers)\n"},
      {"no transfers", R"({"card": "d440", "transfers": []})", BAD_INPUT,
       "phase.json: transfers: a phase needs at least one transfer\n"},
      {"transfers not a list", R"({"card": "d440", "transfers": {}})", BAD_INPUT,
       "phase.json: transfers: expected a list of transfers, found an object\n"},
      {"misspelt transfer key", one_transfer(GOOD + R"(, "recievers": [2])"), BAD_INPUT,
       "phase.json: transfers[0]: unknown key \"recievers\" (did you mean \"receivers\"?)\n"},
      {"repeated key", one_transfer(GOOD + R"(, "words": 9)"), BAD_INPUT,
       "phase.json: transfers[0]: key \"words\" appears twice\n"},
      {"repeated key in a later transfer",
       R"({"card": "d440", "transfers": [{)" + GOOD + "}, {" + GOOD + R"(, "source": 3}]})",
       BAD_INPUT, "phase.json: transfers[1]: key \"source\" appears twice\n"},
      {"repeated top-level key", R"({"card": "d440", "card": "d440", "transfers": []})", BAD_INPUT,
       "phase.json: top level: key \"card\" appears twice\n"},
      {"missing words",
       one_transfer(R"("source": 0, "receivers": [1], "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0]: missing \"words\" (the number of words every receiver "
       "receives)\n"},
      {"receiver off the card",
       R"({"card": "d440", "transfers": [{)" + GOOD + "}, {" + GOOD + "}, {" + GOOD +
           R"(}, {"source": 3, "receivers": [4, 1472], "words": 8, "send_address": 0, "receive_address": 0}]})",
       BAD_INPUT,
       "phase.json: transfers[3].receivers[1]: tile 1472 is not on the d440 card (0..1471)\n"},
      {"negative source",
       one_transfer(
           R"("source": -1, "receivers": [1], "words": 8, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT, "phase.json: transfers[0].source: tile -1 is not on the d440 card (0..1471)\n"},
      {"source as text",
       one_transfer(
           R"("source": "0", "receivers": [1], "words": 8, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].source: expected a tile number (0..1471), found the string "
       "\"0\"\n"},
      {"no receivers",
       one_transfer(
           R"("source": 0, "receivers": [], "words": 8, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT, "phase.json: transfers[0].receivers: a transfer needs at least one receiver\n"},
      {"zero words",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 0, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: expected a word count (a positive integer), found the "
       "number 0\n"},
      {"fractional words",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 2.5, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: expected a word count (a positive integer), found the "
       "number 2.5\n"},
      {"paired as text", one_transfer(GOOD + R"(, "paired": "yes")"), BAD_INPUT,
       "phase.json: transfers[0].paired: expected true or false, found the string \"yes\"\n"},
      {"address not hexadecimal",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": "0x2000g", "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].send_address: \"0x2000g\" is not a byte address (a byte address "
       "is an integer or a \"0x...\" hexadecimal string)\n"},
      {"address in decimal text",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": "1024", "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].send_address: \"1024\" is not a byte address (a byte address "
       "is an integer or a \"0x...\" hexadecimal string)\n"},
      {"address beyond 32 bits",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": 0, "receive_address": "0x100000000")"),
       BAD_INPUT,
       "phase.json: transfers[0].receive_address: byte address \"0x100000000\" does not fit 32 "
       "bits\n"},
      {"long text cut short in the message",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": "0x2000000000000000000000000000000000000000000000000", "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].send_address: byte address "
       "\"0x2000000000000000000000000000000000... "
       "does not fit 32 bits\n"},
      {"negative address",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": -4, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].send_address: expected a byte address, found the number -4 (a "
       "byte address is an integer or a \"0x...\" hexadecimal string)\n"},
      {"one address short",
       one_transfer(
           R"("source": 0, "receivers": [1, 2, 3], "words": 8, "send_address": 0, "receive_address": [0, 256])"),
       BAD_INPUT,
       "phase.json: transfers[0].receive_address: 2 addresses for 3 receivers (give one address "
       "for all or one per receiver)\n"},
      {"one address in a list for two receivers",
       one_transfer(
           R"("source": 0, "receivers": [1, 2], "words": 8, "send_address": 0, "receive_address": [0])"),
       BAD_INPUT,
       "phase.json: transfers[0].receive_address: 1 address for 2 receivers (give one address "
       "for all or one per receiver)\n"},
      {"bad address in a list",
       one_transfer(
           R"("source": 0, "receivers": [1, 2], "words": 8, "send_address": 0, "receive_address": [0, null])"),
       BAD_INPUT,
       "phase.json: transfers[0].receive_address[1]: expected a byte address, found null (a byte "
       "address is an integer or a \"0x...\" hexadecimal string)\n"},
      {"reserved off the card", one_transfer(GOOD + R"(, "reserved": [5000])"), BAD_INPUT,
       "phase.json: transfers[0].reserved[0]: tile 5000 is not on the d440 card (0..1471)\n"},
      {"transfer not an object", R"({"card": "d440", "transfers": [7]})", BAD_INPUT,
       "phase.json: transfers[0]: expected a transfer (an object with \"source\", \"receivers\", "
       "\"words\", \"send_address\" and \"receive_address\"), found the number 7\n"},
      // The source among the receivers: the receiver and its index are named.
      {"receiver is the source",
       one_transfer(
           R"("source": 0, "receivers": [0], "words": 8, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].receivers[0]: tile 0 is the transfer's source (a tile does not "
       "receive its own transfer)\n"},
      {"later receiver is the source",
       R"({"card": "d440", "transfers": [{)" + GOOD +
           R"(}, {"source": 7, "receivers": [5, 6, 7], "words": 8, "send_address": 0, "receive_address": 0}]})",
       BAD_INPUT,
       "phase.json: transfers[1].receivers[2]: tile 7 is the transfer's source (a tile does not "
       "receive its own transfer)\n"},
      {"paired receiver is the source",
       one_transfer(
           R"("source": 2, "receivers": [4, 5, 2, 3], "words": 64, "paired": true, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].receivers[2]: tile 2 is the transfer's source (a tile does not "
       "receive its own transfer)\n"},
      // Word counts out of the library's range are bad input, as negative ones are.
      {"negative words",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": -3, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: expected a word count (a positive integer), found the "
       "number -3\n"},
      {"too many words",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 4149, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT, "phase.json: transfers[0].words: 4149 words: a transfer carries 1..4148 words\n"},
      {"words beyond 32 bits",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 5000000000, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: 5000000000 words: a transfer carries 1..4148 words\n"},
      {"paired transfer too short",
       one_transfer(
           R"("source": 0, "receivers": [2, 3], "words": 63, "paired": true, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: 63 words: a paired transfer carries 64..4148 words\n"},
      {"paired transfer too long",
       one_transfer(
           R"("source": 0, "receivers": [2, 3], "words": 4149, "paired": true, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: 4149 words: a paired transfer carries 64..4148 words\n"},
      {"paired before words",
       one_transfer(
           R"("paired": true, "source": 0, "receivers": [2, 3], "words": 1, "send_address": 0, "receive_address": 0)"),
       BAD_INPUT,
       "phase.json: transfers[0].words: 1 word: a paired transfer carries 64..4148 words\n"},

      // The file is well formed; the library refuses the transfer.
      {"misaligned send address",
       one_transfer(
           R"("source": 0, "receivers": [1], "words": 8, "send_address": "0x20002", "receive_address": 0)"),
       BUILD_FAILED,
       "phase.json: transfers[0]: send address: Address(0x20002) (send addresses must be "
       "multiples of 4 (8 for a paired transfer) below 0x100000 (0x200000 paired); receive "
       "addresses multiples of 4 up to 0xffffc)\n"},
      {"receive address beyond tile memory",
       one_transfer(
           R"("source": 0, "receivers": [1, 2], "words": 8, "send_address": 0, "receive_address": [0, "0x100000"])"),
       BUILD_FAILED,
       "phase.json: transfers[0]: receive address of receivers[1]: Address(0x100000) (send "
       "addresses must be multiples of 4 (8 for a paired transfer) below 0x100000 (0x200000 "
       "paired); receive addresses multiples of 4 up to 0xffffc)\n"},
      {"reserved receiver", one_transfer(GOOD + R"(, "reserved": [1])"), BUILD_FAILED,
       "phase.json: transfers[0]: append transfer: DuplicateTile (a tile the transfer names "
       "twice, e.g. a reserved tile that is also a receiver or the source)\n"},
      {"second transfer refused",
       R"({"card": "d440", "transfers": [{)" + GOOD +
           R"(}, {"source": 5, "receivers": [6, 6], "words": 8, "send_address": 0, "receive_address": 0}]})",
       BUILD_FAILED,
       "phase.json: transfers[1]: multicast plan: ReceiverSet (the receivers must be distinct "
       "tiles other than the source; a paired transfer's receivers must be whole tile pairs "
       "without the source's pair)\n"},
  };

  // The checks in this loop are EXPECT and not ASSERT, so a row that fails does not keep the rows
  // after it from running, and one test run shows every message that has changed.
  for (const Refusal& refusal : table) {
    // All rows fail at the same few source lines, so the trace is what tells a reader which row a
    // failure belongs to. The names should therefore stay distinct.
    SCOPED_TRACE(refusal.name);
    // Declared inside the loop so that each row starts in a folder of its own. An output folder
    // left behind by one row can then neither show up in the listing of the next nor make its
    // build fail for another reason.
    const ScratchFolder folder;
    // The text goes to disk as it stands, without passing through a JSON library first, which is
    // what lets broken and truncated files reach the tool.
    write_text(folder / "phase.json", refusal.phase);
    const auto run = run_tool(folder.path(), {"build", "phase.json", "-o", "out"});
    EXPECT_EQ(run.status, refusal.status);
    EXPECT_EQ(run.error, refusal.message);
    // A refusal speaks on standard error only. A progress line printed before the bad transfer is
    // found would fail here, even with the right status and message.
    EXPECT_EQ(run.output, "");
    // The listing must be exactly the input file. This matters most for the rows where the file is
    // well formed and the library refuses a transfer, above all the one whose first transfer is
    // good and whose second is not: work has begun by then, and nothing of it may stay.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<std::string>{"phase.json"})
        << "a refused build leaves no output folder and no temporary folder";
  }
}

// The limits of a word count are read, as are counts inside them.
TEST(refusals, word_counts_at_the_limits_are_read) {
  // Pairs the text of a transfer with the count that must come out of it, so the test checks the
  // value read and not merely that reading succeeded.
  struct Case {
    // Holds no addresses; the loop appends them, starting with a comma. The text also serves as
    // the row's name in the trace.
    const char* fields;
    std::uint32_t words;
  };
  // Each accepted end has a refused neighbour in the table above: 0 and 4149 words beside 1 and
  // 4148, 63 and 4149 beside 64 and 4148 for a paired transfer. If a limit changes, both tables
  // and the ranges quoted in the messages have to change together.
  const std::vector<Case> table = {
      {R"("source": 0, "receivers": [1], "words": 1)", 1},
      {R"("source": 0, "receivers": [1], "words": 4148)", 4148},
      {R"("source": 0, "receivers": [2, 3], "words": 64, "paired": true)", 64},
      {R"("source": 0, "receivers": [2, 3], "words": 4148, "paired": true)", 4148},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.fields);
    // Calls the parser in this process instead of running the tool, because the tool's output
    // would not show the count that was read. Nothing is written to disk: the second argument only
    // names the text. This covers reading alone, so a count passing here says nothing about
    // whether the library would build it. The std::string around c.fields is needed because two
    // character pointers cannot be added.
    const auto read = parse_phase_file(
        one_transfer(std::string(c.fields) + R"(, "send_address": 0, "receive_address": 0)"),
        "phase.json");
    // An ASSERT because the next line reads the value, which does not exist when parsing failed.
    // It ends the whole test, so later rows are not tried. The error text is only evaluated when
    // the check fails, which is the only time an error is there to read.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->transfers.at(0).words, c.words);
  }
}

// Carries no status, unlike Refusal, since every row here must end with BAD_INPUT. A command that
// fails with another status does not fit this table.
struct CommandRefusal {
  const char* name;
  // What follows the program's name on the command line. An empty list is the bare command, which
  // is refused for naming no command.
  std::vector<std::string> arguments;
  std::string message;
};

// Run in a folder holding phase.json (one valid transfer from tile 0 to tile 1), an output
// folder `built` of it, a folder `notes` with a file of someone else's, `short.bin` of ten
// bytes and `text.json`, JSON text of 36 bytes, a whole number of words.
TEST(refusals, command_lines_and_outputs_are_refused_with_status_2) {
  // Only tiles 0 and 1 take part, and several rows depend on it: listing tile 9 and drawing tile 5
  // must be refused as tiles without a program. In the row with --tiles 1,5 tile 1 is fine and the
  // message must name 5.
  const std::string phase = R"({"card": "d440", "transfers": [{)" + GOOD + "}]}";
  const std::string HELP = "Run 'ondrix-phase --help' or 'ondrix-phase COMMAND --help' for more.\n";
  // Builds the two-line message for a command line that is put together wrongly: usage("build",
  // "unknown option --fast") gives "ondrix-phase build: unknown option --fast" and then "Run
  // 'ondrix-phase build --help' for more." Rows about a bad value, a file or a folder do not use
  // it, as their messages start with the option or the path and have no help line.
  const auto usage = [](const std::string& command, const std::string& reason) {
    // With no command the bare program name is used, so that neither line of the message has a
    // stray space after it.
    const std::string name = command.empty() ? "ondrix-phase" : "ondrix-phase " + command;
    return name + ": " + reason + "\nRun '" + name + " --help' for more.\n";
  };
  // A build of phase.json into out/ with `options`, or scheduled with them.
  const auto build_with = [](std::vector<std::string> options) {
    // Put in front, so the tested options come last, as in build phase.json -o out --words-percent
    // 110. The list is taken by value, which lets the helper change it and hand it back without
    // touching the row's own.
    options.insert(options.begin(), {"build", "phase.json", "-o", "out"});
    return options;
  };
  const auto scheduled_with = [&](std::vector<std::string> options) {
    // Inserted before build_with adds its own arguments, so the order becomes build phase.json -o
    // out --schedule and then the options under test. Without --schedule these rows would be
    // refused for its absence and never reach the check of the value.
    options.insert(options.begin(), "--schedule");
    return build_with(std::move(options));
  };
  const std::string TRADE = "it sets the scheduler's trade between cycles and program words";
  // Ends the message, newline included, for values that are no number as well as for those out of
  // range. The rows try -1 and 10001, just outside the limits, and a number too large for 64 bits,
  // which must still be called out of range and printed as typed.
  const std::string WAIT_RANGE = " (0..10000, or none for no limit)\n";
  // The lower limit is 100 and not 0 as for the wait limit, so 99 is the nearest refused value
  // below it.
  const std::string WORDS_RANGE = " (100..10000, or none for no bound)\n";
  // Some rows fix which check comes first: "none!" with the existing folder built and no --force
  // must be refused for the number, not for the folder. Others fix the wording: -3 is "not a tile
  // number" for --tile, while -1 is "out of range" for --wait-percent. Options are reported by
  // their long name, so -o a --output b counts as --output given twice.
  const std::vector<CommandRefusal> table = {
      {"no command", {}, usage("", "name a command: build, list, timeline, simulate or generate")},
      {"unknown command",
       {"compile", "phase.json"},
       "ondrix-phase: unknown command \"compile\" (commands: build list timeline simulate "
       "generate)\n"},
      {"unknown option before the command", {"--fast"}, usage("", "unknown option --fast")},
      {"no output", {"build", "phase.json"}, usage("build", "name the output folder: -o OUT/")},
      {"no phase file",
       {"build", "-o", "out"},
       usage("build", "name the phase file: ondrix-phase build PHASE.json -o OUT/")},
      {"generate without a family",
       {"generate", "--seed", "1", "-o", "g.json"},
       usage("generate",
             "name a workload family: ondrix-phase generate FAMILY --seed N -o PHASE.json")},
      {"generate seed given twice",
       {"generate", "hotspot", "--seed", "1", "--seed", "2", "-o", "g.json"},
       usage("generate", "--seed is given more than once; give it once")},
      {"unknown option",
       {"build", "phase.json", "-o", "out", "--fast"},
       usage("build", "unknown option --fast")},
      {"unknown option first",
       {"build", "--fast", "phase.json", "-o", "out"},
       usage("build", "unknown option --fast")},
      {"two phase files",
       {"build", "phase.json", "other.json", "-o", "out"},
       usage("build", "unexpected argument \"other.json\"")},
      {"output without a value",
       {"build", "phase.json", "-o"},
       usage("build", "--output needs a value")},
      {"output given twice",
       {"build", "phase.json", "-o", "a", "--output", "b"},
       usage("build", "--output is given more than once; give it once")},
      {"wait limit without --schedule", build_with({"--wait-percent", "50"}),
       usage("build", "--wait-percent goes with --schedule: " + TRADE)},
      {"words bound without --schedule", build_with({"--words-percent", "110"}),
       usage("build", "--words-percent goes with --schedule: " + TRADE)},
      {"wait limit without a value", scheduled_with({"--wait-percent="}),
       usage("build", "--wait-percent needs a value")},
      {"words bound given twice",
       scheduled_with({"--words-percent", "110", "--words-percent", "120"}),
       usage("build", "--words-percent is given more than once; give it once")},
      {"wait limit not a number", scheduled_with({"--wait-percent", "half"}),
       "--wait-percent: \"half\" is not a number" + WAIT_RANGE},
      {"wait limit a fraction", scheduled_with({"--wait-percent", "12.5"}),
       "--wait-percent: \"12.5\" is not a number" + WAIT_RANGE},
      {"wait limit negative", scheduled_with({"--wait-percent", "-1"}),
       "--wait-percent: -1 is out of range" + WAIT_RANGE},
      {"wait limit above the range", scheduled_with({"--wait-percent", "10001"}),
       "--wait-percent: 10001 is out of range" + WAIT_RANGE},
      {"wait limit beyond 64 bits", scheduled_with({"--wait-percent", "99999999999999999999"}),
       "--wait-percent: 99999999999999999999 is out of range" + WAIT_RANGE},
      {"words bound below file order's words", scheduled_with({"--words-percent", "99"}),
       "--words-percent: 99 is out of range" + WORDS_RANGE},
      {"words bound above the range", scheduled_with({"--words-percent", "10001"}),
       "--words-percent: 10001 is out of range" + WORDS_RANGE},
      {"words bound negative", scheduled_with({"--words-percent", "-110"}),
       "--words-percent: -110 is out of range" + WORDS_RANGE},
      {"words bound refused before the output",
       {"build", "phase.json", "-o", "built", "--schedule", "--words-percent", "none!"},
       "--words-percent: \"none!\" is not a number" + WORDS_RANGE},
      {"list without a target",
       {"list"},
       usage("list", "name an output folder of build (with --tile N) or a program file")},
      {"list a tile without a folder",
       {"list", "--tile", "12"},
       usage("list", "name an output folder of build (with --tile N) or a program file")},
      {"tile without a value", {"list", "built", "--tile"}, usage("list", "--tile needs a value")},
      {"tile with an empty value",
       {"list", "built", "--tile="},
       usage("list", "--tile needs a value")},
      {"tile given twice",
       {"list", "built", "--tile", "1", "--tile", "2"},
       usage("list", "--tile is given more than once; give it once")},
      {"tile not a number",
       {"list", "built", "--tile", "one"},
       "--tile: \"one\" is not a tile number (0..1471)\n"},
      {"negative tile",
       {"list", "built", "--tile", "-3"},
       "--tile: \"-3\" is not a tile number (0..1471)\n"},
      {"tile beyond 64 bits",
       {"list", "built", "--tile", "99999999999999999999"},
       "--tile: tile 99999999999999999999 is not on the d440 card (0..1471)\n"},
      {"timeline without a phase",
       {"timeline", "-o", "t.svg"},
       usage("timeline",
             "name a phase file or an output folder of build: ondrix-phase timeline PHASE.json -o "
             "phase.svg")},
      {"timeline without a picture",
       {"timeline", "phase.json"},
       usage("timeline", "name the picture to write: -o phase.svg")},
      {"lane choice without a value",
       {"timeline", "phase.json", "-o", "t.svg", "--tiles"},
       usage("timeline", "--tiles needs a value")},
      {"lane choice given twice",
       {"timeline", "phase.json", "-o", "t.svg", "--tiles", "all", "--tiles", "3"},
       usage("timeline", "--tiles is given more than once; give it once")},
      {"simulate without a folder",
       {"simulate"},
       usage("simulate", "name an output folder of build: ondrix-phase simulate OUT/")},
      {"simulate two folders",
       {"simulate", "built", "notes"},
       usage("simulate", "unexpected argument \"notes\"")},
      {"missing phase file",
       {"build", "absent.json", "-o", "out"},
       "absent.json: cannot read: no such file\n"},
      {"phase file is a folder",
       {"build", "notes", "-o", "out"},
       "notes: cannot read: not a regular file\n"},
      {"output exists",
       {"build", "phase.json", "-o", "built"},
       "built: exists; pass --force to replace it\n"},
      {"output holds other files",
       {"build", "phase.json", "-o", "notes/", "--force"},
       "notes: holds todo.txt, which ondrix-phase build did not write; not replaced (choose "
       "another output folder or remove it yourself)\n"},
      {"output is a file",
       {"build", "phase.json", "-o", "phase.json", "--force"},
       "phase.json: exists and is not a folder; not replaced\n"},
      {"output is the current folder",
       {"build", "phase.json", "-o", ".", "--force"},
       ".: name a new output folder, not . or .. or /\n"},
      {"output in a missing folder",
       {"build", "phase.json", "-o", "absent/out"},
       "absent/out: the folder it goes into, absent, does not exist\n"},
      {"list a folder without a tile",
       {"list", "built"},
       "built: a folder: name the tile to list with --tile N\n"},
      {"list a tile off the card",
       {"list", "built", "--tile", "1472"},
       "--tile: tile 1472 is not on the d440 card (0..1471)\n"},
      {"list an idle tile",
       {"list", "built", "--tile", "9"},
       "built: tile 9 has no program in this phase (it takes part in no transfer)\n"},
      {"list a file with a tile",
       {"list", "short.bin", "--tile", "1"},
       "short.bin: --tile names a tile of an output folder; a program file is listed whole\n"},
      {"list a partial word",
       {"list", "short.bin"},
       "short.bin: 10 bytes is not a whole number of 32-bit words\n"},
      {"list a missing file", {"list", "absent.bin"}, "absent.bin: cannot read: no such file\n"},
      {"list a tile of a missing folder",
       {"list", "absent/", "--tile", "10"},
       "absent/: cannot read: no such folder\n"},
      {"list a file that is not a program",
       {"list", "text.json"},
       "text.json: not a tile program: word 1 (0x3a226472) is no instruction\n"},
      {"timeline with a bad lane choice",
       {"timeline", "phase.json", "-o", "t.svg", "--tiles", "busiest:0"},
       "--tiles: \"busiest:0\" is not all, busiest:N or a list of tiles such as 1,2,3 or 0-15 "
       "(tiles 0..1471)\n"},
      {"timeline over an existing file",
       {"timeline", "phase.json", "-o", "short.bin"},
       "short.bin: exists; pass --force to replace it\n"},
      {"timeline into a folder",
       {"timeline", "phase.json", "-o", "notes", "--force"},
       "notes: exists and is not a file; not replaced\n"},
      {"timeline of a bad phase file",
       {"timeline", "short.bin", "-o", "t.svg"},
       "short.bin:1:10: syntax error while parsing value - unexpected number literal; expected "
       "end of input\n"},
      {"timeline of a built folder with --schedule",
       {"timeline", "built", "-o", "t.svg", "--schedule"},
       "built: an output folder keeps the placement it was built with; --schedule places a "
       "phase file (give the phase file, or build the folder with --schedule)\n"},
      {"timeline of a tile without a program",
       {"timeline", "built", "-o", "t.svg", "--tiles", "5"},
       "--tiles: tile 5 has no program in this phase (it takes part in no transfer)\n"},
      {"timeline of a phase file and a tile without a program",
       {"timeline", "phase.json", "-o", "t.svg", "--tiles", "1,5"},
       "--tiles: tile 5 has no program in this phase (it takes part in no transfer)\n"},
      {"simulate a missing folder",
       {"simulate", "absent/"},
       "absent/: cannot read: no such folder\n"},
      {"simulate a folder of other files",
       {"simulate", "notes"},
       "notes/phase.json: cannot read: no phase record in this folder\n"},
      {"simulate a file",
       {"simulate", "phase.json"},
       "phase.json: not a folder written by ondrix-phase build\n"},
  };

  // One folder serves all rows, unlike in the first test. That works only because each refusal
  // must leave it unchanged, which the loop checks after every run; a row that succeeded would
  // disturb the rows after it.
  const ScratchFolder folder;
  write_text(folder / "phase.json", phase);
  // An ASSERT because many rows name built: if it were missing they would fail with messages about
  // an absent folder and hide the real cause. It needs phase.json, so it comes after that file is
  // written.
  ASSERT_EQ(run_tool(folder.path(), {"build", "phase.json", "-o", "built", "--quiet"}).status, 0);
  std::filesystem::create_directory(folder / "notes");
  // A file the tool did not write, which makes notes a folder that --force must not replace. The
  // same folder also stands in for a phase file that is not a regular file and for an output
  // folder without a phase record.
  write_text(folder / "notes" / "todo.txt", "keep me");
  // Ten bytes are two 32-bit words and two bytes over, so it cannot be listed as a program. Read
  // as JSON, the leading 0 is a complete number and 123456789 a second one ending in column 10,
  // hence the expected place 1:10 in the timeline row.
  write_text(folder / "short.bin", "0123456789");
  // The JSON is 33 bytes and the three newlines bring it to 36, nine whole words, so listing gets
  // past the length check and has to look at the words. Bytes 4 to 7 are the characters r, d,
  // quote and colon, which read as a little-endian word give the 0x3a226472 of the message; it is
  // word 1 because words count from 0.
  write_text(folder / "text.json", R"({"card": "d440", "transfers": []})"
                                   "\n\n\n");
  // Taken once the setup is complete, so it holds exactly what the rows may find. Anything added
  // to the folder after this line would make every row fail.
  const auto before = folder_entries(folder.path());
  const auto built_before = folder_entries(folder / "built");

  for (const CommandRefusal& refusal : table) {
    SCOPED_TRACE(refusal.name);
    const auto run = run_tool(folder.path(), refusal.arguments);
    EXPECT_EQ(run.status, BAD_INPUT);
    // Paths are expected in the form the tool prints them, which differs by command: list and
    // simulate repeat absent/ with its slash, while build reports notes/ as notes.
    EXPECT_EQ(run.error, refusal.message);
    // Checked after each run, so the row that left a stray out, t.svg or g.json is the one
    // reported, although the rows after it will fail too.
    EXPECT_EQ(folder_entries(folder.path()), before);
  }
  // The comparison in the loop covers the outer folder, so the names inside built are compared
  // separately, once all the rows that point at it have run.
  EXPECT_EQ(folder_entries(folder / "built"), built_before);
  EXPECT_EQ(test_support::read_text(folder / "notes" / "todo.txt"), "keep me");
}

}  // namespace
}  // namespace ondrix_phase
