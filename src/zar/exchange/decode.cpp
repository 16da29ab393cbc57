/*
 * Maps each instruction kind to its lower-case name, as used in failure messages.
 */
#include "zar/exchange/decode.hpp"

namespace zar::exchange {

std::string_view instruction_kind_name(InstructionKind kind) {
  switch (kind) {
    case InstructionKind::Entry: return "entry";
    case InstructionKind::Return: return "return";
    case InstructionKind::Delay: return "delay";
    case InstructionKind::PicDelay: return "pic-delay";
    case InstructionKind::XpicDelay: return "xpic-delay";
    case InstructionKind::Send: return "send";
    case InstructionKind::SendOff: return "send-off";
    case InstructionKind::Zero: return "zero";
    // Unknown breaks out so that it shares the "other" fallback with any value outside the
    // enumeration.
    case InstructionKind::Unknown: break;
  }
  return "other";
}

}  // namespace zar::exchange
