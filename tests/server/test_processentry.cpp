// The switch table: the whole command tail compared exactly.
#include "server/ProcessEntry.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Turns a process's arguments into one action and checks each stage of that path. The arguments
// are joined into a single command tail, and the whole tail is then looked up, so an extra space,
// other letter case or a second switch selects the console. The switch table is also compared with
// the parser, and a yes/no question is put to an input that is not a terminal.
struct TailCase {
    const char* tail;
    ProcessSwitch action;
};

TEST(ProcessEntry, CommandTailSelectsTheAction)
{
    const TailCase cases[] = {
        {"--svc", ProcessSwitch::service},
        {"--install", ProcessSwitch::install},
        {"--uninstall", ProcessSwitch::uninstall},
        {"--start_service", ProcessSwitch::start_service},
        {"--start_service_rizezuv", ProcessSwitch::start_service_addon},
        {"--stop_service", ProcessSwitch::stop_service},
        {"--stop_service_rizezuv", ProcessSwitch::stop_service_addon},
        {"--delete_service", ProcessSwitch::delete_service},
        {"--delete_service_lumo", ProcessSwitch::delete_service_addon},
        {"--add_highload", ProcessSwitch::add_highload},
        {"--delete_highload", ProcessSwitch::delete_highload},
        {"--add_firewall_ports", ProcessSwitch::add_firewall_ports},
        {"--add_firewall_exception", ProcessSwitch::add_firewall_exception},
        // Anything that is not exactly a switch is the console.
        {"", ProcessSwitch::console},
        {"--svc ", ProcessSwitch::console},
        {" --svc", ProcessSwitch::console},
        {"--SVC", ProcessSwitch::console},
        {"--svc --install", ProcessSwitch::console},
        {"--install\t", ProcessSwitch::console},
        {"--start_service_rizezu", ProcessSwitch::console},
        {"--delete_service_rizezuv", ProcessSwitch::console},
        {"-svc", ProcessSwitch::console},
        {"svc", ProcessSwitch::console},
    };
    for (const TailCase& c : cases)
        EXPECT_EQ(APP_parse_switch(c.tail), c.action) << "tail \"" << c.tail << "\"";
}

TEST(ProcessEntry, ArgumentsAreJoinedBeforeTheComparison)
{
    // The arrays imitate the argv of main: element 0 is the program name, which stays out of the
    // tail, and the count passed below leaves out the closing nullptr.
    char prog[] = "QorMailServer", svc[] = "--svc", inst[] = "--install", blank[] = "--svc ", empty[] = "";
    char* one[] = {prog, svc, nullptr};
    char* two[] = {prog, svc, inst, nullptr};
    char* trailing[] = {prog, blank, nullptr};
    char* extra_empty[] = {prog, svc, empty, nullptr};
    char* none[] = {prog, nullptr};
    EXPECT_EQ(APP_parse_switch(APP_command_tail(2, one)), ProcessSwitch::service);
    EXPECT_EQ(APP_parse_switch(APP_command_tail(3, two)), ProcessSwitch::console);
    EXPECT_EQ(APP_parse_switch(APP_command_tail(2, trailing)), ProcessSwitch::console);
    // An empty argument still counts. The tail is then no longer exactly "--svc", so the console
    // is chosen.
    EXPECT_EQ(APP_parse_switch(APP_command_tail(3, extra_empty)), ProcessSwitch::console);
    EXPECT_EQ(APP_parse_switch(APP_command_tail(1, none)), ProcessSwitch::console);
}

TEST(ProcessEntry, SwitchModeIsSetByAllOneShotsButTheFirewallOnes)
{
    int count = 0;
    for (const SwitchEntry& e : APP_switch_table()) {
        ++count;
        bool expected = e.action != ProcessSwitch::service && e.action != ProcessSwitch::add_firewall_ports &&
                        e.action != ProcessSwitch::add_firewall_exception;
        EXPECT_EQ(e.switch_mode, expected) << e.literal;
        EXPECT_EQ(APP_parse_switch(e.literal), e.action) << e.literal;
    }
    // Thirteen is also the number of switches spelled out in the first test, so adding a switch
    // means changing both tests.
    EXPECT_EQ(count, 13);
}

TEST(ProcessEntry, QuestionWithoutTerminalIsAnsweredNo)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "yes\n", 4), 4);
    // The "yes" is already waiting in the pipe, so a false result comes from the kind of
    // descriptor and not from missing input.
    EXPECT_FALSE(APP_ask_yes_no("remove everything?", fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
