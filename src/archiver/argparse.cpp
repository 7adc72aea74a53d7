/*
 * Turns a word list into values in an `Args` record according to argument definitions, and lays
 * out the matching usage and help text. Definitions, sub-commands and set defaults are registered
 * first; `parse_into` then writes defaults, walks the words once, applies options as they come and
 * collects the positional words, which it shares out at the end. When it stops at a sub-command
 * name, the child parser continues with the remaining words on the same record. Bad input leaves
 * as a `UsageError` naming the level that failed, while help and version leave as a `ParserExit`,
 * so values already stored stay in the record in both cases.
 */
#include "archiver/argparse.h"

#include <algorithm>
#include <sstream>

#include "helpers/errors.h"
#include "helpers/strformat.h"

namespace vorn {

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  // Group 0 must exist before anything is added, because `ArgDef::group` defaults to 0 and the
  // help looks groups up by index. The first call of `add_group` therefore returns 1.
  groups_.push_back({"options", {}});
}

// Stores the definition behind a `unique_ptr`, so the returned reference stays valid when `args_`
// grows. The parser compares definitions by address while parsing, which also relies on this.
ArgDef& ArgumentParser::add(ArgDef def) {
  // Derives a missing `dest` from the flags: {"-n", "--dry-run"} picks "--dry-run", drops the
  // leading dashes and gives "dry_run". The first long spelling wins whatever its length, and the
  // first flag serves when there is no long one. A positional has no flags and keeps its `dest` as
  // given.
  if (def.dest.empty() && !def.flags.empty()) {
    std::string longest = def.flags.front();
    for (const auto& f : def.flags)
      if (f.rfind("--", 0) == 0) {
        longest = f;
        break;
      }
    std::string d = longest.substr(longest.find_first_not_of('-'));
    std::replace(d.begin(), d.end(), '-', '_');
    def.dest = d;
  }
  args_.push_back(std::make_unique<ArgDef>(std::move(def)));
  return *args_.back();
}

ArgDef& ArgumentParser::flag(std::vector<std::string> flags, std::string dest, std::string help) {
  ArgDef s;
  s.flags = std::move(flags);
  s.dest = std::move(dest);
  s.action = Action::StoreTrue;
  s.help = std::move(help);
  return add(std::move(s));
}

ArgDef& ArgumentParser::option(std::vector<std::string> flags, std::string dest, std::string metavar,
                                std::string help, Converter type, std::string type_name) {
  ArgDef s;
  s.flags = std::move(flags);
  s.dest = std::move(dest);
  s.metavar = std::move(metavar);
  s.help = std::move(help);
  s.type = std::move(type);
  s.type_name = std::move(type_name);
  return add(std::move(s));
}

ArgDef& ArgumentParser::positional(std::string dest, NArgs nargs, std::string metavar, std::string help,
                                    Converter type, std::string type_name) {
  ArgDef s;
  s.dest = std::move(dest);
  s.nargs = nargs;
  s.metavar = std::move(metavar);
  s.help = std::move(help);
  s.type = std::move(type);
  s.type_name = std::move(type_name);
  return add(std::move(s));
}

// No converter is set, so `convert` yields a std::string, which is the type `apply` casts to when
// it adds to the default list.
ArgDef& ArgumentParser::append_option(std::vector<std::string> flags, std::string dest, std::string metavar,
                                       std::string help) {
  ArgDef s;
  s.flags = std::move(flags);
  s.dest = std::move(dest);
  s.action = Action::Append;
  s.metavar = std::move(metavar);
  s.help = std::move(help);
  return add(std::move(s));
}

int ArgumentParser::add_group(std::string title, std::string description) {
  groups_.push_back({std::move(title), std::move(description)});
  return static_cast<int>(groups_.size()) - 1;
}

// Ids count up from 0, which keeps them apart from the -1 that marks an argument without an
// exclusive group. An id has meaning only within this parser.
int ArgumentParser::add_mutually_exclusive_group() { return mutex_count_++; }

void ArgumentParser::add_subparsers(std::string dest, std::string title, std::string metavar) {
  subparsers_enabled_ = true;
  sub_dest_ = std::move(dest);
  sub_title_ = std::move(title);
  sub_metavar_ = std::move(metavar);
}

// Names, summaries and parsers are parallel vectors joined by index, so an entry has to be pushed
// to all three. The child's program name extends this one's ("prog key", then "prog key export"),
// which is what its usage line shows. The epilog renderer is copied now, so one set on the parent
// later does not reach this child.
ArgumentParser& ArgumentParser::add_parser(const std::string& name, std::string summary, std::string description,
                                           std::string epilog) {
  subparsers_enabled_ = true;
  subparser_names_.push_back(name);
  subparser_summaries_.push_back(std::move(summary));
  subparsers_.push_back(std::make_unique<ArgumentParser>(prog_ + " " + name, std::move(description), std::move(epilog)));
  subparsers_.back()->epilog_renderer_ = epilog_renderer_;
  return *subparsers_.back();
}

// Needs the full name; unlike long options, sub-command names have no prefix matching. If a name
// was added twice, the first one is found.
ArgumentParser* ArgumentParser::find_subparser(const std::string& name) const {
  for (std::size_t i = 0; i < subparser_names_.size(); ++i)
    if (subparser_names_[i] == name) return subparsers_[i].get();
  return nullptr;
}

// Names an argument in error messages: all spellings of an option joined as "-n/--dry-run", or the
// metavar of a positional, falling back to its `dest`.
std::string ArgumentParser::arg_name(const ArgDef& def) const {
  if (def.flags.empty()) return def.metavar.empty() ? def.dest : def.metavar;
  std::string out;
  for (std::size_t i = 0; i < def.flags.size(); ++i) out += (i ? "/" : "") + def.flags[i];
  return out;
}

// Returns null both for an unknown and for an ambiguous flag; only the ambiguous case fills
// `*error`, and callers tell the two apart by that. `error` must not be null. The exact pass runs
// over all arguments first, so "--list" is found even beside "--list-format".
const ArgDef* ArgumentParser::find_option(const std::string& flag, std::string* error) const {
  for (const auto& s : args_)
    for (const auto& f : s->flags)
      if (f == flag) return s.get();
  // Unique prefixes of long options are accepted.
  if (flag.rfind("--", 0) == 0 && flag.size() > 2) {
    // Matches are collected per spelling, not per option, so a prefix shared by two long spellings
    // of one option also counts as ambiguous.
    std::vector<std::pair<const ArgDef*, std::string>> matches;
    for (const auto& s : args_)
      for (const auto& f : s->flags)
        if (f.rfind("--", 0) == 0 && f.rfind(flag, 0) == 0) matches.emplace_back(s.get(), f);
    if (matches.size() == 1) return matches.front().first;
    if (matches.size() > 1) {
      std::string names;
      for (std::size_t i = 0; i < matches.size(); ++i) names += (i ? ", " : "") + matches[i].second;
      *error = "ambiguous option: " + flag + " could match " + names;
    }
  }
  return nullptr;
}

// Checks the raw text against `choices` before converting it, so choices are compared as typed.
// Without a converter the result holds a std::string. The three exception types below become usage
// errors that name the argument; anything else a converter throws passes through unchanged.
std::any ArgumentParser::convert(const ArgDef& def, const std::string& text) const {
  if (!def.choices.empty() && std::find(def.choices.begin(), def.choices.end(), text) == def.choices.end()) {
    std::string list;
    for (std::size_t i = 0; i < def.choices.size(); ++i) list += (i ? ", " : "") + FormatArg(def.choices[i]).repr();
    throw UsageError(this, "argument " + arg_name(def) + ": invalid choice: " + FormatArg(text).repr() +
                               " (choose from " + list + ")");
  }
  if (!def.type) return std::any(text);
  try {
    return def.type(text);
  } catch (const ArgumentTypeError& e) {
    throw UsageError(this, "argument " + arg_name(def) + ": " + e.what());
  } catch (const std::invalid_argument&) {
    throw UsageError(this, "argument " + arg_name(def) + ": invalid " + def.type_name +
                               " value: " + FormatArg(text).repr());
  } catch (const std::out_of_range&) {
    throw UsageError(this, "argument " + arg_name(def) + ": invalid " + def.type_name +
                               " value: " + FormatArg(text).repr());
  }
}

// Carries out one occurrence of an option. `seen` lists the options met so far at this parser
// level, in order and with repeats; it drives the exclusion check, the single-use check and, in
// `parse_into`, the check for required options.
void ArgumentParser::apply(const ArgDef& def, Args& args, const std::optional<std::string>& value,
                           std::vector<const ArgDef*>& seen) const {
  if (def.mutex >= 0) {
    for (const ArgDef* other : seen)
      if (other != &def && other->mutex == def.mutex)
        throw UsageError(this, "argument " + arg_name(def) + ": not allowed with argument " + arg_name(*other));
  }
  // Has to be worked out before the push below, otherwise the first occurrence would already count
  // as a repeat.
  const bool repeated = std::find(seen.begin(), seen.end(), &def) != seen.end();
  seen.push_back(&def);
  switch (def.action) {
    case Action::Help:
      // Thrown as soon as the option is reached, so help works even when required arguments are
      // missing. Errors in words further left are still reported first.
      throw ParserExit(format_help());
    case Action::Version:
      throw ParserExit(def.version_text + "\n");
    case Action::StoreTrue:
      args.set(def.dest, true);
      return;
    case Action::StoreFalse:
      args.set(def.dest, false);
      return;
    case Action::StoreConst:
      args.set(def.dest, def.const_value);
      return;
    case Action::Highlander:
      if (repeated) throw UsageError(this, "argument " + arg_name(def) + ": There can be only one.");
      // Dereferencing `value` relies on the caller having supplied one whenever `takes_value` is
      // true, which covers this action, Store and Append.
      args.set(def.dest, convert(def, *value));
      return;
    case Action::Store:
      args.set(def.dest, convert(def, *value));
      return;
    case Action::Append: {
      std::any v = convert(def, *value);
      if (def.append) {
        def.append(args, v);
      } else {
        // Adds to the list already in the record, so a default list or one filled by an outer
        // parser level is extended, not replaced. The list is created only when none is there.
        auto* list = args.get_ptr<std::vector<std::string>>(def.dest);
        if (!list) {
          args.set(def.dest, std::vector<std::string>{});
          list = args.get_ptr<std::vector<std::string>>(def.dest);
        }
        list->push_back(std::any_cast<std::string>(v));
      }
      return;
    }
    case Action::Custom:
      // A custom option without a metavar takes no value, and its callback then receives an empty
      // std::any.
      def.custom(args, value ? convert(def, *value) : std::any());
      return;
  }
}

// For a custom option the metavar is more than help text: setting it is what makes the option
// consume a value.
bool ArgumentParser::takes_value(const ArgDef& s) {
  return s.action == Action::Store || s.action == Action::Append || s.action == Action::Highlander ||
         (s.action == Action::Custom && !s.metavar.empty());
}

namespace {
// Accepts a dash followed by digits and dots only, such as "-5" or "-1.5". The form is not checked
// further, so "-1.2.3" also counts as a value.
bool looks_like_negative_number(const std::string& t) {
  if (t.size() < 2 || t[0] != '-') return false;
  for (std::size_t i = 1; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i])) && t[i] != '.') return false;
  return true;
}
}  // namespace

// A lone "-" is a value. Any other word starting with a dash and holding no blank is an option
// even if nobody defined it, so a mistyped option is reported and not silently taken as a
// positional.
bool ArgumentParser::is_option_token(const std::string& t) const {
  if (t.size() < 2 || t[0] != '-' || looks_like_negative_number(t)) return false;
  if (t.find(' ') == std::string::npos) return true;
  // A word with a blank is a value ("- /tmp", a pattern or a path) unless
  // it spells one of this parser's options with its value attached:
  // "--opt=a b", a unique prefix of a long option with "=", or "-oa b".
  std::string ignored;
  if (t.rfind("--", 0) == 0) {
    const std::string name = t.substr(0, t.find('='));
    // A filled `ignored` means the prefix was ambiguous. That still counts as an option, so that
    // the main loop reports the ambiguity.
    return name.find(' ') == std::string::npos && (find_option(name, &ignored) || !ignored.empty());
  }
  return find_option(t.substr(0, 2), &ignored) != nullptr;
}

void ArgumentParser::parse_into(const std::vector<std::string>& argv, Args& args) const {
  // Values from `set_default` are written without a check, so a sub-command's value replaces the
  // one its parent stored under the same name. An argument's own default below yields to a value
  // already present, which keeps an option given before the sub-command name from being reset by
  // the child parser.
  for (const auto& [name, value] : defaults_) args.set(name, value);
  for (const auto& s : args_)
    if (s->default_value && !args.has(s->dest)) args.set(s->dest, *s->default_value);

  // Positionals are filled in the order in which they were added.
  std::vector<const ArgDef*> positionals;
  for (const auto& s : args_)
    if (s->flags.empty()) positionals.push_back(s.get());
  const bool has_remainder =
      std::any_of(positionals.begin(), positionals.end(), [](auto p) { return p->nargs == NArgs::Remainder; });

  std::vector<std::string> pos_tokens;
  std::vector<const ArgDef*> seen;
  bool only_positionals = false;
  std::size_t i = 0;
  // Options take effect at once, but positional words are only gathered here, because sharing them
  // out needs their total number.
  for (; i < argv.size(); ++i) {
    const std::string& tok = argv[i];
    if (!only_positionals && tok == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || !is_option_token(tok)) {
      // Leaves `i` on the name, so the dispatch at the end can hand everything after it to the
      // child parser. Options behind the name thus belong to the child.
      if (has_subparsers() && positionals.empty()) break;  // the sub-command name
      pos_tokens.push_back(tok);
      // Once the positionals before a remainder are filled, the rest is
      // the remainder, options included.
      if (has_remainder) {
        std::size_t before = 0;
        for (auto p : positionals) {
          if (p->nargs == NArgs::Remainder) break;
          ++before;
        }
        if (pos_tokens.size() >= before) {
          // Copied without inspection, so even a "--" in here stays part of the remainder.
          for (++i; i < argv.size(); ++i) pos_tokens.push_back(argv[i]);
          break;
        }
      }
      continue;
    }
    std::string error;
    if (tok.rfind("--", 0) == 0) {
      auto eq = tok.find('=');
      std::string name = tok.substr(0, eq);
      const ArgDef* def = find_option(name, &error);
      // An empty `error` means nothing matched; otherwise it already holds the ambiguity message.
      if (!def) throw UsageError(this, error.empty() ? "unrecognized arguments: " + tok : error);
      std::optional<std::string> value;
      if (def->nargs == NArgs::Optional && !def->choices.empty() && takes_value(*def)) {
        // An optional value: the next word only when it is one of the
        // choices (so that a following positional is not taken for it).
        if (eq != std::string::npos) {
          value = tok.substr(eq + 1);
        } else if (i + 1 < argv.size() &&
                   std::find(def->choices.begin(), def->choices.end(), argv[i + 1]) != def->choices.end()) {
          value = argv[++i];
        } else {
          // `const_value` must hold a std::string here, or the cast throws std::bad_any_cast. The
          // text then goes through `convert` like a typed one, so it must also be among the
          // choices.
          value = std::any_cast<std::string>(def->const_value);
        }
      } else if (takes_value(*def)) {
        if (eq != std::string::npos) {
          // The "=" form takes the rest of the word as it is, which is the way to pass a value
          // that looks like an option ("--opt=-x"). Only the first "=" splits, so "--opt=a=b"
          // gives "a=b".
          value = tok.substr(eq + 1);
        } else if (i + 1 < argv.size() && !is_option_token(argv[i + 1])) {
          value = argv[++i];
        } else {
          throw UsageError(this, "argument " + arg_name(*def) + ": expected one argument");
        }
      } else if (eq != std::string::npos) {
        throw UsageError(this, "argument " + arg_name(*def) + ": ignored explicit argument " +
                                   FormatArg(tok.substr(eq + 1)).repr());
      }
      apply(*def, args, value, seen);
      continue;
    }
    // Short options, possibly clustered: -abc, -ovalue, -o value.
    for (std::size_t k = 1; k < tok.size(); ++k) {
      std::string name = std::string("-") + tok[k];
      const ArgDef* def = find_option(name, &error);
      if (!def) {
        throw UsageError(this, "unrecognized arguments: " + (k == 1 ? tok : name));
      }
      if (takes_value(*def)) {
        std::optional<std::string> value;
        if (k + 1 < tok.size()) {
          value = tok.substr(k + 1);
          // One "=" after the letter is dropped, so "-o=x" and "-ox" both give "x", and "-o="
          // gives an empty value.
          if (!value->empty() && (*value)[0] == '=') value = value->substr(1);
        } else if (i + 1 < argv.size() && !is_option_token(argv[i + 1])) {
          value = argv[++i];
        } else {
          throw UsageError(this, "argument " + arg_name(*def) + ": expected one argument");
        }
        apply(*def, args, value, seen);
        break;
      }
      apply(*def, args, std::nullopt, seen);
    }
  }

  // Assign positional tokens: each argument takes as many as it can while
  // leaving enough for the minimum counts of the ones after it.
  auto min_of = [](NArgs n) { return (n == NArgs::One || n == NArgs::OneOrMore) ? 1u : 0u; };
  std::size_t next = 0;
  std::vector<std::string> missing;
  for (std::size_t p = 0; p < positionals.size(); ++p) {
    const ArgDef& def = *positionals[p];
    std::size_t later_min = 0;
    for (std::size_t q = p + 1; q < positionals.size(); ++q) later_min += min_of(positionals[q]->nargs);
    const std::size_t remaining = pos_tokens.size() - next;
    // With SRC (OneOrMore) before DST (One) and the words a b c, SRC sees remaining 3 and
    // later_min 1, takes a and b, and leaves c for DST.
    std::size_t avail = remaining > later_min ? remaining - later_min : 0;
    // Each argument gets at least its minimum while tokens last, so that a
    // missing argument is reported by the name of the last one unfilled.
    avail = std::min(remaining, std::max<std::size_t>(avail, min_of(def.nargs)));
    std::size_t take = 0;
    switch (def.nargs) {
      case NArgs::One:
      case NArgs::Optional:
        take = std::min<std::size_t>(avail, 1);
        break;
      default:
        take = avail;
    }
    if (take < min_of(def.nargs)) {
      // Collected instead of thrown, so that one message can name every unfilled argument.
      missing.push_back(arg_name(def));
      continue;
    }
    if (def.nargs == NArgs::One || def.nargs == NArgs::Optional) {
      if (take == 1) {
        std::optional<std::string> v = pos_tokens[next++];
        if (def.action == Action::Custom) {
          def.custom(args, convert(def, *v));
        } else {
          args.set(def.dest, convert(def, *v));
        }
      } else if (def.default_value) {
        // A text default goes through the argument's type like a given
        // value, so an optional location defaulting to "" resolves (or
        // fails) as if "" had been typed.
        const auto* text = std::any_cast<std::string>(&*def.default_value);
        args.set(def.dest, text && def.type ? convert(def, *text) : *def.default_value);
      }
    } else {
      // The stored type depends on the definition: std::vector<std::string> without a converter,
      // std::vector<std::any> with one, and handlers must read it back as such. `convert` runs in
      // both cases because it also checks the choices. When no words are taken and `append` is not
      // set, an empty list is stored.
      std::vector<std::any> converted;
      std::vector<std::string> texts;
      for (std::size_t k = 0; k < take; ++k) {
        texts.push_back(pos_tokens[next]);
        converted.push_back(convert(def, pos_tokens[next++]));
      }
      if (def.append) {
        for (auto& v : converted) def.append(args, v);
      } else if (!def.type) {
        args.set(def.dest, texts);
      } else {
        args.set(def.dest, converted);
      }
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) names += (k ? ", " : "") + missing[k];
    throw UsageError(this, "the following arguments are required: " + names);
  }
  if (next < pos_tokens.size() && !has_subparsers()) {
    std::string rest;
    for (std::size_t k = next; k < pos_tokens.size(); ++k) rest += (k > next ? " " : "") + pos_tokens[k];
    throw UsageError(this, "unrecognized arguments: " + rest);
  }
  // Only an occurrence on the command line satisfies `required`; a default does not. The flag is
  // meant for options, since positionals never enter `seen`. This runs before the child parser, so
  // a parent's required option must come before the sub-command name.
  for (const auto& s : args_) {
    if (s->required && std::find(seen.begin(), seen.end(), s.get()) == seen.end())
      throw UsageError(this, "the following arguments are required: " + arg_name(*s));
  }

  // Running out of words without a sub-command name is not an error here; `sub_dest_` is then
  // simply not set by this step, and the caller has to deal with it.
  if (has_subparsers() && i < argv.size()) {
    const std::string& name = argv[i];
    ArgumentParser* sub = find_subparser(name);
    if (!sub) {
      std::string list;
      for (std::size_t k = 0; k < subparser_names_.size(); ++k)
        list += (k ? ", " : "") + FormatArg(subparser_names_[k]).repr();
      throw UsageError(this, "argument " + sub_metavar_ + ": invalid choice: " + FormatArg(name).repr() +
                                 " (choose from " + list + ")");
    }
    if (!sub_dest_.empty()) args.set(sub_dest_, name);
    // The child shares the record but starts with its own `seen`, so exclusive groups and
    // single-use options are checked per level and not across levels.
    sub->parse_into(std::vector<std::string>(argv.begin() + static_cast<long>(i) + 1, argv.end()), args);
  }
}

// ---------------------------------------------------------------------------
// Help
// ---------------------------------------------------------------------------

std::string ArgumentParser::option_invocation(const ArgDef& def) const {
  if (def.flags.empty()) return def.metavar.empty() ? def.dest : def.metavar;
  std::string out;
  std::string mv = def.metavar;
  if (mv.empty()) {
    mv = def.dest;
    std::transform(mv.begin(), mv.end(), mv.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  for (std::size_t i = 0; i < def.flags.size(); ++i) {
    out += (i ? ", " : "") + def.flags[i];
    if (takes_value(def)) out += " " + mv;
  }
  return out;
}

// Gives one argument's piece of the usage line, in square brackets when it may be left out. An
// option appears with its first spelling only, so the order of `flags` decides which one users see
// here.
std::string ArgumentParser::usage_part(const ArgDef& def) const {
  std::string mv = def.metavar.empty() ? def.dest : def.metavar;
  if (def.flags.empty()) {
    switch (def.nargs) {
      case NArgs::One: return mv;
      case NArgs::Optional: return "[" + mv + "]";
      case NArgs::ZeroOrMore: return "[" + mv + " ...]";
      case NArgs::OneOrMore: return mv + " [" + mv + " ...]";
      case NArgs::Remainder: return "...";
    }
  }
  std::string f = def.flags.front();
  if (takes_value(def)) {
    if (def.metavar.empty()) {
      std::string d = def.dest;
      std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::toupper(c); });
      mv = d;
    }
    f += " " + mv;
  }
  return def.required ? f : "[" + f + "]";
}

// Refills text to `width` columns; the caller has already filled the first `indent` columns of the
// first line. Splitting at whitespace drops line breaks and repeated blanks in the input. A word
// too long for a line is kept whole.
static std::string wrap(const std::string& text, std::size_t indent, std::size_t width) {
  std::istringstream words(text);
  std::string word, line, out;
  while (words >> word) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

std::string ArgumentParser::format_usage() const {
  std::string usage = "usage: " + prog_;
  // The column where the first part starts. Continuation lines get one blank less, because `add`
  // puts a blank before each part: "usage: prog" has 11 characters, so parts start after 12 on
  // every line.
  const std::size_t indent = usage.size() + 1;
  std::string line = usage;
  std::string out;
  auto add = [&](const std::string& part) {
    // The second condition is false while the line holds no part yet, so an overlong part is put
    // there anyway and no empty line results.
    if (line.size() + 1 + part.size() > 78 && line.size() > indent) {
      out += line + "\n";
      line = std::string(indent - 1, ' ');
    }
    line += " " + part;
  };
  // Options are shown before positionals, whatever order they were added in.
  for (const auto& s : args_)
    if (!s->flags.empty()) add(usage_part(*s));
  for (const auto& s : args_)
    if (s->flags.empty()) add(usage_part(*s));
  if (has_subparsers()) {
    add(sub_metavar_.empty() ? "{command}" : sub_metavar_);
    add("...");
  }
  out += line + "\n";
  return out;
}

std::string ArgumentParser::rendered_epilog() const {
  return epilog_renderer_ ? epilog_renderer_(epilog_) : epilog_;
}

std::string ArgumentParser::format_help(bool with_epilog) const {
  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + description_ + "\n";
  auto entry = [&](const std::string& invocation, const std::string& help) {
    std::string line = "  " + invocation;
    if (help.empty()) return line + "\n";
    // Help starts in column 24 with at least two blanks before it. An invocation of up to 20
    // characters fits (2 + 20 + 2 = 24); a longer one pushes its help to the next line.
    if (line.size() + 2 <= 24) {
      line += std::string(24 - line.size(), ' ');
    } else {
      line += "\n" + std::string(24, ' ');
    }
    return line + wrap(help, 24, 78) + "\n";
  };
  bool any_pos = false;
  std::string pos;
  for (const auto& s : args_)
    if (s->flags.empty()) {
      any_pos = true;
      pos += entry(option_invocation(*s), s->help);
    }
  if (any_pos) out += "\npositional arguments:\n" + pos;
  if (has_subparsers()) {
    out += "\n" + (sub_title_.empty() ? std::string("commands") : sub_title_) + ":\n";
    std::string names;
    for (std::size_t i = 0; i < subparser_names_.size(); ++i) names += (i ? "," : "") + subparser_names_[i];
    out += entry(sub_metavar_.empty() ? "{" + names + "}" : sub_metavar_, "");
    for (std::size_t i = 0; i < subparser_names_.size(); ++i)
      if (!subparser_summaries_[i].empty()) out += "  " + entry(subparser_names_[i], subparser_summaries_[i]);
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    std::string body;
    for (const auto& s : args_) {
      // Positionals have their own section above, so their `group` has no effect.
      if (s->flags.empty() || s->group != static_cast<int>(g)) continue;
      std::string help = s->help;
      if (!s->default_help.empty()) help += " (default: " + s->default_help + ")";
      body += entry(option_invocation(*s), help);
    }
    // A group without options is dropped together with its title and description.
    if (body.empty()) continue;
    out += "\n" + groups_[g].title + ":\n";
    if (!groups_[g].description.empty()) out += "  " + wrap(groups_[g].description, 2, 78) + "\n\n";
    out += body;
  }
  if (with_epilog && !epilog_.empty()) out += "\n" + rendered_epilog() + "\n";
  return out;
}

}  // namespace vorn
