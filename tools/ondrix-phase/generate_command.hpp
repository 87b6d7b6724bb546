// The generate command: writes a phase file of a workload family's traffic.
//
//   ondrix-phase generate random-sparse --messages 16 --max-receivers 8 --seed 7 -o card.json
//
// The family and its parameters are those of ondrix/workloads/families.hpp; every parameter
// not given takes its default. The file is written whole or not at all, and an existing one
// is replaced only with --force. Register the command on the tool's command line, then run it
// when it was parsed:
//
//   GenerateCommand generate(app);
//   ...
//   if (generate.parsed())
//     return generate.run();
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <ondrix/workloads/families.hpp>

namespace CLI {
class App;
}

namespace ondrix_phase {

// "--name value" word pairs as parameter settings; a message naming the bad word otherwise.
[[nodiscard]] std::expected<std::vector<ondrix_exchange::workloads::ParameterSetting>, std::string>
parse_parameter_words(std::span<const std::string> words);

class GenerateCommand {
 public:
  explicit GenerateCommand(CLI::App& app);

  [[nodiscard]] CLI::App* command() const { return command_; }
  [[nodiscard]] bool parsed() const;
  // The exit status: 0 written, 1 the family's requests cannot be planned, 2 a bad command
  // line, parameter or output path.
  [[nodiscard]] int run() const;

 private:
  CLI::App* command_ = nullptr;
  std::string family_;
  std::uint64_t seed_ = 0;
  std::string output_;
  bool force_ = false;
  bool quiet_ = false;
};

}  // namespace ondrix_phase
