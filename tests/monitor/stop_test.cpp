// A loaded program runs with interrupts on under monitor-flash: Ctrl-C
// stops it (the console's receive interrupt), the line says where, the
// program's state is the stopped program and g goes on with it; a handler
// the program installs through the call table gets the interrupts.
#include <string>

#include "session.hpp"

namespace montest {
namespace {

// Types the line and gives what came back once the program has run on
// for a while: the echo only, as the program neither returns nor stops.
std::string start(Session& s, const std::string& line) {
  s.send(line + "\r");
  return unix_lines(s.run_for(200));
}

std::string interrupt(Session& s) {
  s.send("\x03");
  return unix_lines(s.read_until("\r\n> "));
}

TEST_F(FlashMonitor, CtrlCStopsASpinningProgramAndGGoesOnWithIt) {
  EXPECT_EQ(s().reply("m.w 3fd000 48000000"), "");  // b .
  for (int round = 0; round < 3; ++round) {  // the monitor's stacks alternate
    EXPECT_EQ(start(s(), round == 0 ? "g 3fd000" : "g"), round == 0 ? "g 3fd000\n" : "g\n");
    EXPECT_EQ(interrupt(s()), "stopped at 003FD000\n> ");
    EXPECT_NE(s().reply("r").find("\npc  003FD000  "), std::string::npos);
  }
  // The monitor goes on as before.
  EXPECT_EQ(s().reply("d.w 3fd000 4"), "003FD000  48000000\n");
}

TEST_F(FlashMonitor, OtherBytesLeaveTheProgramRunningAndItsCountGoesOnAcrossStops) {
  // li r3,0; addi r3,r3,1; b .-4
  EXPECT_EQ(s().reply("m.w 3fd000 38600000 38630001 4bfffffc"), "");
  EXPECT_EQ(start(s(), "g 3fd000"), "g 3fd000\n");
  s().send("abc");
  EXPECT_EQ(unix_lines(s().run_for(100)), "") << "a byte that is not Ctrl-C stopped the program";
  const std::string stop = interrupt(s());
  EXPECT_TRUE(stop == "stopped at 003FD004\n> " || stop == "stopped at 003FD008\n> ") << stop;
  auto r3 = [&] {
    const std::string regs = s().reply("r");
    const std::size_t at = regs.find("r3  ");
    return at == std::string::npos ? 0ul : std::stoul(regs.substr(at + 4, 8), nullptr, 16);
  };
  const unsigned long first = r3();
  EXPECT_GT(first, 0ul);
  EXPECT_EQ(start(s(), "g"), "g\n");
  interrupt(s());
  EXPECT_GT(r3(), first) << "g started the program afresh or did not run it";
}

// stwu r1,-16(r1); mflr r0; stw r0,20(r1); lwz r4,16(r3) (GetSByte);
// mtctr r4; bctrl; lwz r0,20(r1); mtlr r0; addi r1,r1,16; blr: returns the
// byte it read.
constexpr char kReadsAByte[] =
    "m.w 3fd000 9421fff0 7c0802a6 90010014 80830010 7c8903a6 4e800421 80010014 7c0803a6 38210010 4e800020";

TEST_F(FlashMonitor, AProgramReadsTypedBytesAndCtrlCStopsItWhileItWaits) {
  EXPECT_EQ(s().reply(kReadsAByte), "");
  EXPECT_EQ(start(s(), "g 3fd000"), "g 3fd000\n");
  s().send("x");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "returned 00000078\n> ");

  EXPECT_EQ(start(s(), "g 3fd000"), "g 3fd000\n");
  const std::string stop = interrupt(s());
  EXPECT_TRUE(stop.starts_with("stopped at 000")) << "stopped in the monitor's console call: " << stop;
  EXPECT_EQ(start(s(), "g"), "g\n");
  s().send("y");
  EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), "returned 00000079\n> ");
}

// Installs a handler that counts decrementer ticks, its vector at 3FD078,
// then waits for five and returns the count; or what the install returned
// when it refused.
const char* const kTicks[] = {
    "m.w 3fd000 9421fff0 7c0802a6 90010014 80830024 7c8903a6 3c600040 3863d054 4e800421",
    "m.w 3fd020 2c030000 40820020 38c003e8 7cd603a6 3c800040 80a4d074 2c050005 4180fff8",
    "m.w 3fd040 7ca32b78 80010014 7c0803a6 38210010 4e800020 3c800040 80a4d074 38a50001",
    "m.w 3fd060 90a4d074 9064d078 38c003e8 7cd603a6 4e800020 0 0",
};

TEST_F(FlashMonitor, AnInstalledHandlerGetsTheDecrementerAndTheProgramGoesOn) {
  for (const char* line : kTicks) EXPECT_EQ(s().reply(line), "");
  EXPECT_EQ(s().reply("g 3fd000"), "returned 00000005\n");
  EXPECT_EQ(s().reply("d.w 3fd078 4"), "003FD078  00000900\n");
  // g ADDR starts without the handler of the run before: the spin below
  // would end in it (a jump into nothing) if the monitor still called it.
  EXPECT_EQ(s().reply("m.w 3fd054 0"), "");
  EXPECT_EQ(s().reply("m.w 3fd100 48000000"), "");
  EXPECT_EQ(start(s(), "g 3fd100"), "g 3fd100\n");
  EXPECT_EQ(interrupt(s()), "stopped at 003FD100\n> ");
}

TEST_F(FlashMonitor, ARequestNobodyServesStopsTheProgramAndStaysUntilServed) {
  // SCI2's transmit interrupt (TIE beside the gdb link's RIE, TE and RE)
  // requests at SCI1's level while its transmitter is empty, and the program
  // installs no handler: without the stop, the slot would be entered for ever.
  EXPECT_EQ(s().reply("m.w 3fd000 48000000"), "");  // b .
  EXPECT_EQ(s().reply("m.h 305022 ac"), "");
  // The request is up before the program's first instruction: it stops
  // where g turned the interrupts on.
  const std::string stop = start(s(), "g 3fd000");
  const char* const kLine = ", no handler, SIPEND 10000000\n> ";
  EXPECT_TRUE(stop.starts_with("g 3fd000\nexternal interrupt at ") && stop.ends_with(kLine)) << stop;
  EXPECT_NE(s().reply("r").find("  msr 00009"), std::string::npos) << "EE kept for g";
  EXPECT_TRUE((s().reply("g") + "> ").ends_with(kLine)) << "the request is still up";
  // With TIE off again the program runs on.
  EXPECT_EQ(s().reply("m.h 305022 2c"), "");
  EXPECT_EQ(start(s(), "g"), "g\n");
  EXPECT_EQ(interrupt(s()), "stopped at 003FD000\n> ");
}

TEST_F(FlashMonitor, CtrlCPolledWithTheProgramsInterruptsOffStopsItInTheCall) {
  struct Case {
    const char* name;
    const char* words[2];  // at 3FD000 and 3FD020; each begins with mtspr EID,r0
    const char* returned;  // once it goes on and gets a 'y', up to the prompt after it
  };
  const Case kCases[] = {
      // then as kReadsAByte: GetSByte polls, no interrupt comes.
      {"GetSByte",
       {"m.w 3fd000 7c1113a6 9421fff0 7c0802a6 90010014 80830010 7c8903a6 4e800421 80010014",
        "m.w 3fd020 7c0803a6 38210010 4e800020"},
       "returned 00000079\n> "},
      // then calls kbhit until it returns 0 (a byte waits), and returns that;
      // the 'y' it left is the prompt's.
      {"kbhit",
       {"m.w 3fd000 7c1113a6 9421fff0 7c0802a6 90010014 93e1000c 7c7f1b78 809f0014 7c8903a6",
        "m.w 3fd020 4e800421 2c030001 4182fff0 83e1000c 80010014 7c0803a6 38210010 4e800020"},
       "returned 00000000\n> y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    s().restart();
    for (const char* line : c.words) EXPECT_EQ(s().reply(line), "");
    EXPECT_EQ(start(s(), "g 3fd000"), "g 3fd000\n");
    const std::string stop = interrupt(s());
    EXPECT_TRUE(stop.starts_with("stopped at 000")) << "not stopped in the monitor's call: " << stop;
    EXPECT_NE(s().reply("r").find("msr 00001"), std::string::npos) << "the program's interrupts stay off";
    // It goes on in the call, and never got the 0x03.
    EXPECT_EQ(start(s(), "g"), "g\n");
    s().send("y");
    const std::string returned = c.returned;
    EXPECT_EQ(unix_lines(s().read_until(returned.substr(returned.find('>')))), returned);
  }
}

// Installs a handler at 3FD040 and sets the decrementer to 100 us, then
// spins at 3FD024; the handler reads two bytes with GetSByte and stores
// the second at 3FD0F4.
const char* const kWaitingHandler[] = {
    "m.w 3fd000 3ca00040 9065d0f0 80830024 7c8903a6 3c600040 3863d040 4e800421 38c00064",
    "m.w 3fd020 7cd603a6 48000000",
    "m.w 3fd040 9421fff0 7c0802a6 90010014 3ca00040 8065d0f0 80830010 7c8903a6 4e800421",
    "m.w 3fd060 3ca00040 8065d0f0 80830010 7c8903a6 4e800421 3ca00040 9065d0f4 80010014",
    "m.w 3fd080 7c0803a6 38210010 4e800020",
};

TEST_F(FlashMonitor, WhatStopsTheHandlerStopsTheProgramWhereTheInterruptCame) {
  struct Case {
    const char* change;  // to the handler, before g
    const char* keys;    // sent once it runs
    const char* line;
  };
  const Case kCases[] = {
      {"", "a\x03", "stopped at 003FD024\n"},  // Ctrl-C in the handler's second GetSByte
      {"m.w 3fd040 0", "", "illegal instruction at 003FD040, in the interrupt handler\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    s().restart();
    for (const char* line : kWaitingHandler) EXPECT_EQ(s().reply(line), "");
    if (*c.change != 0) {
      EXPECT_EQ(s().reply(c.change), "");
    }
    s().send(std::string("g 3fd000\r") + c.keys);  // each key once the one before was read
    EXPECT_EQ(unix_lines(s().read_until("\r\n> ")), std::string("g 3fd000\n") + c.line + "> ");
    EXPECT_NE(s().reply("r").find("\npc  003FD024  "), std::string::npos);
    EXPECT_EQ(s().reply("d.w 3fd0f4 4"), "003FD0F4  00000000\n") << "the handler was not abandoned";
    // The program goes on; the handler is not entered again (its tick was
    // one), and the receive interrupt stops the program as ever.
    EXPECT_EQ(start(s(), "g"), "g\n");
    EXPECT_EQ(interrupt(s()), "stopped at 003FD024\n> ");
  }
}

TEST(RamMonitor, RefusesAHandlerAsItForwardsNoInterrupts) {
  Session ram("monitor-ram.elf");
  for (const char* line : kTicks) EXPECT_EQ(ram.reply(line), "");
  EXPECT_EQ(ram.reply("g 3fd000"), "returned 00000001\n");
}

}  // namespace
}  // namespace montest
