// SPDX-FileCopyrightText: 2026 The Zelmo developers
// SPDX-License-Identifier: ISC

// zelmo-exits: the boot tests' witness of how processes end, run in the guest as root. The kernel's
// process connector tells it of every exit as it happens; for each process that a signal ended it writes
// "zelmo: killed PID SIGNAL" on standard output, the reports' port, and waits until the line has left the
// port, so that a line written as the machine goes down still reaches the host. Only a process's parent
// learns how it ended otherwise, and the shell's parent is the init. It says "zelmo: exits ready" once it
// listens. It outlives the TERM that an init sends every process as the machine goes down, to report what
// ends then, up to the init's final KILL; but not under systemd, whose last step waits out its stop timeout
// for any process that outlives that TERM (there, stopping the units has ended the shell long before).

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool under_systemd()
{
    char name[16] = {};
    const int comm = open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = comm < 0 ? -1 : read(comm, name, sizeof name - 1);
    if (comm >= 0)
        close(comm);
    return n > 0 && std::strcmp(name, "systemd\n") == 0;
}

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
    (void)tcdrain(STDOUT_FILENO);
}

} // namespace

int main()
{
    if (!under_systemd())
        (void)signal(SIGTERM, SIG_IGN);
    const int events = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (events < 0) {
        std::perror("zelmo-exits: socket");
        return 1;
    }
    // Every process the guest starts ends here too, many a second while the agent looks: room enough
    // that the kernel drops none of them.
    const int room = 8 << 20;
    (void)setsockopt(events, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = static_cast<__u32>(getpid());
    if (bind(events, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("zelmo-exits: bind");
        return 1;
    }
    // What the connector is told to start sending: a netlink header, a connector message, its operation.
    alignas(nlmsghdr) char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(listen);
    header->nlmsg_len = sizeof listen;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    std::memcpy(message->data, &op, sizeof op);
    if (send(events, listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen)) {
        std::perror("zelmo-exits: send");
        return 1;
    }
    say("zelmo: exits ready\n");

    alignas(nlmsghdr) static char buffer[1 << 16];
    for (;;) {
        ssize_t n = recv(events, buffer, sizeof buffer, 0);
        if (n < 0) {
            // ENOBUFS: the kernel dropped events while this one lagged; go on with the next.
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            std::perror("zelmo-exits: recv");
            return 1;
        }
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, n);
             header = NLMSG_NEXT(header, n)) {
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            const auto* event = reinterpret_cast<const proc_event*>(message->data);
            if (event->what != proc_event::PROC_EVENT_EXIT)
                continue;
            const auto& exit = event->event_data.exit;
            // A process ends with its last thread; exit_code is its wait status.
            const auto status = static_cast<int>(exit.exit_code);
            if (exit.process_pid != exit.process_tgid || !WIFSIGNALED(status))
                continue;
            char line[64];
            std::snprintf(line, sizeof line, "zelmo: killed %d %d\n", exit.process_tgid, WTERMSIG(status));
            say(line);
        }
    }
}
