/*
 * Turns the text of a fault rule into a Fault and decides which faults a request or an open meets.
 * ParseFault tries the rules with a fixed prefix first and reads what remains as an operation code
 * with an effect. The matching functions keep no counters: the caller numbers requests and opens
 * from 1 and passes those numbers in. A fault chosen for one request travels in RequestFaults
 * beside the shared rules, and Match prefers it over them.
 */
#include "sim/fault_rules.h"

#include <cstdlib>

namespace kx28t::sim {

std::optional<Fault> ParseFault(const std::string &rule, std::string *message)
{
    // Each malformed rule leaves through here, so the message quotes the whole rule. A caller that
    // needs no text may pass NULL.
    auto fail = [&](const std::string &why) -> std::optional<Fault> {
        if (message != nullptr) {
            *message = "bad fault rule \"" + rule + "\": " + why;
        }
        return std::nullopt;
    };
    // The whole text must be a number: "12x" fails because parsing stops at the x. Empty text
    // needs its own test, as strtoull would accept it as 0. The output is written only on success.
    auto number = [](const std::string &text, int base, uint64_t *out) {
        if (text.empty()) {
            return false;
        }
        char *end = nullptr;
        unsigned long long v = strtoull(text.c_str(), &end, base);
        if (*end != '\0') {
            return false;
        }
        *out = v;
        return true;
    };
    auto letter = [](const std::string &text) -> char {
        if (text.size() == 1 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
            // Clearing bit 0x20 makes the letter upper case: 'd' (0x64) becomes 'D' (0x44). Zero
            // serves as the failure value, since it is no letter.
            return (char)(text[0] & ~0x20);
        }
        return 0;
    };
    Fault f;
    uint64_t v;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (rule.rfind("reset@", 0) == 0) {
        if (!number(rule.substr(6), 10, &v) || v == 0) {
            return fail("expected reset@N with N >= 1");
        }
        f.kind = Fault::Kind::BusReset;
        f.request = (uint32_t)v;
        return f;
    }
    if (rule.rfind("signal:", 0) == 0) {
        size_t at = rule.find('@');
        // For "signal:TERM@3" the '@' is at 11, so the name is the 4 characters from 7. Without an
        // '@' the rest is taken as the name, and the test below refuses the rule.
        std::string name = rule.substr(7, at == std::string::npos ? std::string::npos : at - 7);
        if (at == std::string::npos ||
            (name != "INT" && name != "TERM" && name != "HUP" && name != "QUIT" && name != "PIPE" &&
             name != "KILL")) {
            return fail("expected signal:NAME@N, signal:NAME@stop or signal:NAME@key, NAME one of INT, TERM, "
                        "HUP, QUIT, PIPE, KILL");
        }
        std::string when = rule.substr(at + 1);
        // The two named moments leave request at 0; only a numeric moment sets it.
        if (when == "stop") {
            f.at = Fault::At::PollingStop;
        } else if (when == "key") {
            f.at = Fault::At::KeyWait;
        } else if (number(when, 10, &v) && v != 0) {
            f.request = (uint32_t)v;
        } else {
            return fail("expected signal:NAME@N with N >= 1, signal:NAME@stop or signal:NAME@key");
        }
        f.kind = Fault::Kind::Signal;
        f.signal = name;
        return f;
    }
    if (rule.rfind("held:", 0) == 0) {
        if ((f.letter = letter(rule.substr(5))) == 0) {
            return fail("expected held:L");
        }
        f.kind = Fault::Kind::Held;
        return f;
    }
    if (rule.rfind("claim:", 0) == 0) {
        size_t eq = rule.find('=');
        // The order of the tests matters: the missing '=' is caught before its position is used.
        // "claim:D=32" gives letter D and error 32.
        if (eq == std::string::npos || (f.letter = letter(rule.substr(6, eq - 6))) == 0 ||
            !number(rule.substr(eq + 1), 10, &v) || v == 0) {
            return fail("expected claim:L=CODE");
        }
        f.kind = Fault::Kind::ClaimError;
        f.error = (uint32_t)v;
        return f;
    }
    if (rule.rfind("vanish:", 0) == 0) {
        size_t at = rule.find('@');
        if (at == std::string::npos || (f.letter = letter(rule.substr(7, at - 7))) == 0 ||
            !number(rule.substr(at + 1), 10, &v) || v == 0) {
            return fail("expected vanish:L@N");
        }
        f.kind = Fault::Kind::Vanish;
        f.request = (uint32_t)v;
        return f;
    }
    if (rule.rfind("open:", 0) == 0) {
        size_t eq = rule.find('=');
        if (eq == std::string::npos) {
            return fail("expected open:L=CODE or open:L#N=CODE");
        }
        std::string who = rule.substr(5, eq - 5);
        // In "open:D#2=5" the part before '=' is "D#2", giving occurrence 2, letter D and error 5.
        // Without '#', occurrence stays 0 and each open of the letter fails.
        size_t hash = who.find('#');
        if (hash != std::string::npos) {
            if (!number(who.substr(hash + 1), 10, &v) || v == 0) {
                return fail("bad occurrence");
            }
            f.occurrence = (uint32_t)v;
            who = who.substr(0, hash);
        }
        if ((f.letter = letter(who)) == 0 || !number(rule.substr(eq + 1), 10, &v) || v == 0) {
            return fail("expected open:L=CODE or open:L#N=CODE");
        }
        f.kind = Fault::Kind::OpenError;
        f.error = (uint32_t)v;
        return f;
    }
    // OP[#N]:ioctl=CODE, OP[#N]:check=KK/AA/QQ, OP[#N]:nosense or OP[#N]:status=SS
    size_t colon = rule.find(':');
    if (colon == std::string::npos) {
        return fail("unknown rule");
    }
    std::string what = rule.substr(0, colon);
    std::string how = rule.substr(colon + 1);
    // "2A#3:ioctl=121" splits into "2A#3" and "ioctl=121"; the first half then yields occurrence 3
    // and operation code 0x2A.
    size_t hash = what.find('#');
    if (hash != std::string::npos) {
        if (!number(what.substr(hash + 1), 10, &v) || v == 0) {
            return fail("bad occurrence");
        }
        f.occurrence = (uint32_t)v;
        what = what.substr(0, hash);
    }
    if (what == "*") {
        f.opcode = -1;
    } else if (what.size() == 2 && number(what, 16, &v)) {
        f.opcode = (int)v;
    } else {
        return fail("opcode must be two hex digits or *");
    }
    if (how.rfind("ioctl=", 0) == 0) {
        if (!number(how.substr(6), 10, &v) || v == 0) {
            return fail("expected ioctl=CODE (a non-zero Windows error code)");
        }
        f.kind = Fault::Kind::IoctlError;
        f.error = (uint32_t)v;
        return f;
    }
    if (how.rfind("check=", 0) == 0) {
        std::string s = how.substr(6);
        uint64_t k, a, q;
        // The length and both slashes are checked first, so the three substr calls stay within the
        // text. "02/04/08" gives key 2, asc 4 and ascq 8.
        if (s.size() != 8 || s[2] != '/' || s[5] != '/' || !number(s.substr(0, 2), 16, &k) ||
            !number(s.substr(3, 2), 16, &a) || !number(s.substr(6, 2), 16, &q)) {
            return fail("expected check=KK/AA/QQ (hex)");
        }
        f.kind = Fault::Kind::CheckCondition;
        f.sense.key = (uint8_t)k;
        f.sense.asc = (uint8_t)a;
        f.sense.ascq = (uint8_t)q;
        return f;
    }
    if (how.rfind("status=", 0) == 0) {
        std::string s = how.substr(7);
        if (s.size() != 2 || !number(s, 16, &v) || v == 0 || v == 0x02) {
            return fail("expected status=SS (hex, neither 00 GOOD nor 02 CHECK CONDITION: use check=)");
        }
        f.kind = Fault::Kind::Status;
        f.status = (uint8_t)v;
        return f;
    }
    if (how == "nosense") {
        // Shares its kind with check=, so one Match call finds either; noSense tells them apart.
        f.kind = Fault::Kind::CheckCondition;
        f.noSense = true;
        return f;
    }
    return fail("expected ioctl=CODE, check=KK/AA/QQ, nosense or status=SS");
}

const Fault *RequestFaults::Match(Fault::Kind kind, const RequestPlace &place) const
{
    // The chosen fault wins on kind alone; its operation code and occurrence are not compared with
    // place.
    if (chosen != nullptr && chosen->kind == kind) {
        return chosen;
    }
    for (const Fault &f : *rules) {
        // The occurrence is counted differently for "*": "*#5" strikes the fifth request of all,
        // while "00#5" strikes the fifth with operation code 00. The first rule in the list that
        // fits wins. The rules pointer must be set, as it is dereferenced without a test.
        if (f.kind == kind && (f.opcode < 0 || f.opcode == place.opcode) &&
            (f.occurrence == 0 || f.occurrence == (f.opcode < 0 ? place.number : place.nth))) {
            return &f;
        }
    }
    return nullptr;
}

bool RequestFaults::At(Fault::Kind kind, uint32_t number, std::vector<char> *letters) const
{
    bool any = false;
    // The loop does not stop at the first hit, because several rules may name the same request and
    // the caller needs each letter. Letters are appended, and what the vector already held stays.
    for (const Fault &f : *rules) {
        if (FaultAtRequest(f, kind, number)) {
            any = true;
            if (letters != nullptr) {
                letters->push_back(f.letter);
            }
        }
    }
    // The chosen fault is added to the matching rules rather than replacing them, and its own
    // request number is not looked at.
    if (chosen != nullptr && chosen->kind == kind) {
        any = true;
        if (letters != nullptr) {
            letters->push_back(chosen->letter);
        }
    }
    return any;
}

// Letters are compared exactly and ParseFault stores them in upper case, so the caller must pass
// upper case too.
const Fault *MatchOpenFault(const std::vector<Fault> &faults, char letter, uint32_t nth)
{
    for (const Fault &f : faults) {
        if (f.kind == Fault::Kind::OpenError && f.letter == letter &&
            (f.occurrence == 0 || f.occurrence == nth)) {
            return &f;
        }
    }
    return nullptr;
}

// A Signal rule aimed at the polling stop or the key wait is kept out, so only one tied to a
// request can match here.
bool FaultAtRequest(const Fault &fault, Fault::Kind kind, uint32_t number)
{
    return fault.kind == kind && fault.request == number &&
           (kind != Fault::Kind::Signal || fault.at == Fault::At::Request);
}

}  // namespace kx28t::sim
