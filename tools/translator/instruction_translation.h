#pragma once
// The C++ text of one guest instruction that does not transfer control: the
// integer, memory, FPU and special instructions, and the reports for words the
// translator does not carry out inline. Generated code names the entry's
// parameters runtime, ctx and view, and the alias cg for corvane::gen.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "runtime/decoder.h"

namespace skelda::translator {

struct InstructionCode {
    std::string text;   // statements, possibly empty (a nop, a write of r0)
    bool ends = false;  // the text always returns from the entry
    bool uses_view = false;
};

// Where translated code keeps the guest's general registers: in the context, or
// in the unit's locals r1 to r31, whose numbers go into `used`.
struct RegisterForm {
    bool locals = false;
    std::set<unsigned>* used = nullptr;
    std::set<unsigned>* written = nullptr;  // the registers set_gpr writes
    // The words at which the context form takes over from a memory access that left guest RAM.
    std::set<uint32_t>* resumed = nullptr;
};
void set_register_form(const RegisterForm& form);
// Where the word now translated is carried out again when one of its memory
// accesses is not a plain RAM access: the word itself, or the branch whose delay
// slot it is. None (false) where running that word again would not repeat it:
// the access then calls the runtime in place.
void set_resume(bool resumable, uint32_t address = 0);

// The statements of a guest load of 1, 2 or 4 bytes at ea: assign makes the
// statement that takes the loaded (zero-extended) value; without assign the
// access is made and its value dropped. And of a store of value's low bytes.
using ValueUse = std::function<std::string(const std::string& value)>;
std::string load_text(unsigned bytes, const std::string& ea, const ValueUse& assign);
std::string store_text(unsigned bytes, const std::string& ea, const std::string& value);

// The source of general register n: r0 is the constant 0.
std::string gpr(unsigned n);
// The statement writing general register n; nothing for r0.
std::string set_gpr(unsigned n, const std::string& value);
std::string hex_literal(uint32_t value);

// A non-branch instruction at its guest address.
InstructionCode translate_instruction(const corvane::DecodedInstruction& insn, uint32_t address);

// Ends the activation with a report through host slot 4; ctx.pc is set to the
// instruction first, so that a caller further out sees where the run stopped.
// Generated statements end an activation with "return 0u;" after CG_FLUSH (or
// CG_LEAVE); the unit defines these for its two forms.
InstructionCode report_and_end(uint32_t address, uint32_t word, const std::string& name_expression);

// A C++ string literal of any text: characters outside plain printable ASCII,
// quotes and backslashes become escapes.
std::string string_literal(const std::string& text);

// Part of translate_instruction: the FPU (coprocessor 1) instructions; false
// when the kind is not one of them.
bool translate_fpu_instruction(const corvane::DecodedInstruction& insn, uint32_t address, InstructionCode& code);

}  // namespace skelda::translator
