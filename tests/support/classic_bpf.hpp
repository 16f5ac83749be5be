// Runs a classic BPF socket filter over a datagram as the kernel runs it on a socket's packets:
// loads past the end drop the packet, big-endian absolute loads, 16 scratch words.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace flowscribe::test_support {

// The filter's verdict for `packet` (the bytes to keep; 0 drops it), or nullopt for an
// instruction the runner does not know or a jump out of the program.
inline std::optional<std::uint32_t> run_classic_bpf(std::span<const sock_filter> program,
                                                    std::span<const std::byte> packet) {
    // Registers and scratch words start at zero, so a program that reads one before setting it
    // still gets a fixed result.
    std::uint32_t a = 0;
    std::uint32_t x = 0;
    std::array<std::uint32_t, BPF_MEMWORDS> memory{};
    const auto byte_at = [&packet](std::size_t i) {
        return std::to_integer<std::uint32_t>(packet[i]);
    };
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const sock_filter& insn = program[pc];
        // Only the ALU and conditional jump cases use this. In a load the bit that BPF_SRC tests
        // belongs to the size field, so the value means nothing there.
        const std::uint32_t operand = BPF_SRC(insn.code) == BPF_X ? x : insn.k;
        switch (BPF_CLASS(insn.code)) {
            case BPF_LD: {
                if (BPF_MODE(insn.code) == BPF_LEN) {
                    a = static_cast<std::uint32_t>(packet.size());
                    break;
                }
                if (BPF_MODE(insn.code) == BPF_MEM) {
                    // A scratch index of BPF_MEMWORDS or more makes at() throw std::out_of_range
                    // instead of giving nullopt; the store below behaves the same way.
                    a = memory.at(insn.k);
                    break;
                }
                // Immediate and indirect loads end here as unknown. Loads into x and stores from x
                // are classes of their own and reach the outer default.
                if (BPF_MODE(insn.code) != BPF_ABS) {
                    return std::nullopt;
                }
                const std::size_t size = BPF_SIZE(insn.code) == BPF_W   ? 4
                                         : BPF_SIZE(insn.code) == BPF_H ? 2
                                                                        : 1;
                // The whole load has to fit: a 2-byte load at offset 19 of a 20-byte packet needs
                // 21 bytes, so the verdict is 0 and the rest of the program is not run.
                if (insn.k + size > packet.size()) {
                    return 0;
                }
                // Clearing a first matters because the loop shifts the old value up. Bytes 0x12
                // 0x34 give 0x12, then 0x1234, whatever the byte order of the host.
                a = 0;
                for (std::size_t i = 0; i < size; ++i) {
                    a = a << 8U | byte_at(insn.k + i);
                }
                break;
            }
            case BPF_ST:
                memory.at(insn.k) = a;
                break;
            case BPF_MISC:
                if (BPF_MISCOP(insn.code) == BPF_TAX) {
                    x = a;
                } else {
                    a = x;
                }
                break;
            case BPF_ALU:
                switch (BPF_OP(insn.code)) {
                    case BPF_ADD:
                        a += operand;
                        break;
                    case BPF_AND:
                        a &= operand;
                        break;
                    case BPF_OR:
                        a |= operand;
                        break;
                    case BPF_XOR:
                        a ^= operand;
                        break;
                    case BPF_LSH:
                        a <<= operand;
                        break;
                    case BPF_RSH:
                        a >>= operand;
                        break;
                    case BPF_MUL:
                        a *= operand;
                        break;
                    case BPF_MOD:
                        // A zero divisor ends the program with verdict 0, a drop, which also keeps
                        // the host from dividing by zero.
                        if (operand == 0) {
                            return 0;
                        }
                        a %= operand;
                        break;
                    default:
                        return std::nullopt;
                }
                break;
            case BPF_JMP: {
                bool taken = false;
                switch (BPF_OP(insn.code)) {
                    case BPF_JA:
                        // Offsets count from the following instruction. The continue applies to
                        // the for loop, whose ++pc adds the last step, so k = 0 just goes on to
                        // the next instruction.
                        pc += insn.k;
                        continue;
                    case BPF_JEQ:
                        taken = a == operand;
                        break;
                    case BPF_JGE:
                        taken = a >= operand;
                        break;
                    case BPF_JGT:
                        taken = a > operand;
                        break;
                    case BPF_JSET:
                        taken = (a & operand) != 0;
                        break;
                    default:
                        return std::nullopt;
                }
                // With pc at 5 and jt at 2, pc becomes 7 here and 8 after the loop's ++pc. jt and
                // jf are unsigned, so jumps only go forward and the run must end.
                pc += taken ? insn.jt : insn.jf;
                break;
            }
            case BPF_RET:
                return BPF_RVAL(insn.code) == BPF_A ? a : insn.k;
            default:
                return std::nullopt;
        }
    }
    // Reached when pc leaves the program without a return, by a jump too far or by running off the
    // last instruction; an empty program ends here as well.
    return std::nullopt;
}

}  // namespace flowscribe::test_support
