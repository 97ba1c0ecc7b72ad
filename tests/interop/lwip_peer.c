// The other small TCP/IP stack the data path is measured against, on a TAP
// device in the shape tcp_bench gives ours: the library's own TAP interface
// (one frame a read or write, no offloads) and its socket calls, in a process
// of its own. It opens the TAP device IFNAME in the current namespace, says
// "ready" and waits for a line on standard input (the harness moves the
// device to the Linux peer's namespace and starts the peer meanwhile), then
// dials PEER:PORT and either sends BYTES and closes for writing ("out") or
// closes for writing at once ("in"), and reads the peer's stream to its end.
// Prints "moved N cpu SECONDS": the bytes it sent or received and the CPU
// time of this process from the connection's start to the stream's end.
// Usage: lwip_peer IFNAME ADDRESS PEER PORT out|in BYTES   (a /24 network)
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "lwip/inet.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "netif/etharp.h"

enum { frameMax = 1514 };

static int tapFd = -1;

static double cpuSeconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static int openTap(const char* ifname) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq req;
    memset(&req, 0, sizeof req);
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One frame a write; the chain is flattened first.
static err_t sendFrame(struct netif* netif, struct pbuf* p) {
    (void)netif;
    char frame[frameMax];
    if (p->tot_len > sizeof frame) return ERR_BUF;
    u16_t len = pbuf_copy_partial(p, frame, p->tot_len, 0);
    return write(tapFd, frame, len) == (ssize_t)len ? ERR_OK : ERR_IF;
}

// One frame a read, handed to the stack's thread.
static void* receiveFrames(void* arg) {
    struct netif* netif = arg;
    char frame[frameMax + 64];
    for (;;) {
        ssize_t n = read(tapFd, frame, sizeof frame);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A device that fails its reads would leave the run hanging.
            perror("lwip_peer: read");
            _exit(1);
        }
        struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)n, PBUF_RAM);
        if (p == NULL) continue;
        pbuf_take(p, frame, (u16_t)n);
        if (netif->input(p, netif) != ERR_OK) pbuf_free(p);
    }
    return NULL;
}

static err_t initNetif(struct netif* netif) {
    static const u8_t mac[6] = {0x02, 0x4c, 0x57, 0x00, 0x00, 0x01};
    netif->name[0] = 't';
    netif->name[1] = 'p';
    netif->output = etharp_output;
    netif->linkoutput = sendFrame;
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, mac, 6);
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    return ERR_OK;
}

// Brings the stack up on the TAP device `ifname`, with `address`/24.
static int startStack(struct netif* netif, const char* ifname, const char* address) {
    ip4_addr_t ip, mask, gateway;
    if (!ip4addr_aton(address, &ip)) return -1;
    IP4_ADDR(&mask, 255, 255, 255, 0);
    ip4_addr_set_zero(&gateway);
    tapFd = openTap(ifname);
    if (tapFd < 0) return -1;
    tcpip_init(NULL, NULL);
    LOCK_TCPIP_CORE();
    struct netif* added = netif_add(netif, &ip, &mask, &gateway, NULL, initNetif, tcpip_input);
    if (added != NULL) {
        netif_set_default(netif);
        netif_set_up(netif);
        netif_set_link_up(netif);
    }
    UNLOCK_TCPIP_CORE();
    pthread_t receiver;
    if (added == NULL || pthread_create(&receiver, NULL, receiveFrames, netif) != 0) return -1;
    return 0;
}

static int dial(const char* peer, int port) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = lwip_htons((u16_t)port);
    if (!inet_aton(peer, &to.sin_addr)) return -1;
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (lwip_connect(s, (struct sockaddr*)&to, sizeof to) != 0) {
        lwip_close(s);
        return -1;
    }
    return s;
}

// Writes `bytes` of a fixed pattern; the count written.
static unsigned long long sendAll(int s, unsigned long long bytes) {
    static char block[1 << 16];
    memset(block, 0x5a, sizeof block);
    unsigned long long sent = 0;
    while (sent < bytes) {
        size_t piece = bytes - sent < sizeof block ? (size_t)(bytes - sent) : sizeof block;
        ssize_t n = lwip_write(s, block, piece);
        if (n <= 0) break;
        sent += (unsigned long long)n;
    }
    return sent;
}

static unsigned long long readAll(int s) {
    static char buf[1 << 18];
    unsigned long long got = 0;
    for (;;) {
        ssize_t n = lwip_read(s, buf, sizeof buf);
        if (n <= 0) return got;
        got += (unsigned long long)n;
    }
}

int main(int argc, char** argv) {
    if (argc != 7 || (strcmp(argv[5], "out") != 0 && strcmp(argv[5], "in") != 0)) {
        fprintf(stderr, "usage: lwip_peer IFNAME ADDRESS PEER PORT out|in BYTES\n");
        return 2;
    }
    const int sends = strcmp(argv[5], "out") == 0;
    const unsigned long long bytes = strtoull(argv[6], NULL, 10);
    static struct netif netif;
    if (startStack(&netif, argv[1], argv[2]) != 0) {
        fprintf(stderr, "lwip_peer: cannot bring the stack up on %s\n", argv[1]);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;

    int s = dial(argv[3], atoi(argv[4]));
    if (s < 0) {
        fprintf(stderr, "lwip_peer: cannot connect to %s:%s\n", argv[3], argv[4]);
        return 1;
    }
    const double cpu0 = cpuSeconds();
    unsigned long long moved;
    if (sends) {
        moved = sendAll(s, bytes);
        lwip_shutdown(s, SHUT_WR);
        readAll(s);
    } else {
        lwip_shutdown(s, SHUT_WR);
        moved = readAll(s);
    }
    const double cpu = cpuSeconds() - cpu0;
    lwip_close(s);
    printf("moved %llu cpu %.6f\n", moved, cpu);
    fflush(stdout);
    // The stack's threads are left to the process's end, which also closes
    // the TAP device and so removes it.
    _exit(0);
}
