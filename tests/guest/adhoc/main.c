/* Two players over ad hoc: both run this program. Each joins the group "SKELDA01", waits
   for the connect event and the other player, then the lower MAC listens for one stream
   and the higher connects to it. Over the stream the listener sends 256 KiB, then the
   other does; then each sends ten datagrams and one broadcast, receives the other's, and
   both say over the stream that they are done. Every wait is bounded in tries and uses
   the calls' own time-outs. Lines go to descriptor 1, prefixed "adhoc: ". */

#include "psp_imports.h"
#include "guest_line.h"

/* Checks an ad hoc link from inside the guest: main runs the steps in a fixed order, and a step
   that fails prints a line with its result or its reason and ends the program with 1. own, peer
   and idle_socket are shared by the helpers and have to be filled in before the stream is opened
   or a wait is made. Each sender hashes what it generates and each receiver what arrives, so one
   player's "sent" checksum should equal the other's "received". The error 0x80410715 is the one
   that is tried again; other errors end the step. */
typedef void (*AdhocctlHandler)(int event, int error, void *argument);

/* Functions declared here without their sce name are those with five or more parameters; those
   under an sce name have at most four. */
int net_init(int pool, int callout_priority, int callout_stack, int interrupt_priority, int interrupt_stack);
int sceNetTerm(void);
int sceNetGetLocalEtherAddr(unsigned char *mac);
int sceNetAdhocctlInit(int stack_size, int priority, void *product);
int sceNetAdhocctlTerm(void);
int sceNetAdhocctlAddHandler(AdhocctlHandler handler, void *argument);
int sceNetAdhocctlCreate(const char *group);
int sceNetAdhocctlDisconnect(void);
int sceNetAdhocctlGetPeerList(int *length, void *buffer);
int sceNetAdhocInit(void);
int sceNetAdhocTerm(void);
int sceNetAdhocPdpCreate(const unsigned char *mac, unsigned int port, unsigned int buffer_size, int flag);
int sceNetAdhocPdpDelete(int id, int flag);
int pdp_send(int id, const unsigned char *mac, unsigned int port, const void *data, unsigned int length,
             unsigned int timeout, int flag);
int pdp_recv(int id, unsigned char *mac, unsigned short *port, void *buffer, int *length, unsigned int timeout,
             int flag);
int ptp_open(const unsigned char *mac, unsigned int port, const unsigned char *peer, unsigned int peer_port,
             unsigned int buffer_size, unsigned int retry_interval, int retries, int flag);
int sceNetAdhocPtpConnect(int id, unsigned int timeout, int flag);
int ptp_listen(const unsigned char *mac, unsigned int port, unsigned int buffer_size, unsigned int retry_interval,
               int retries, int backlog, int flag);
int ptp_accept(int id, unsigned char *mac, unsigned short *port, unsigned int timeout, int flag);
int ptp_send(int id, const void *data, int *length, unsigned int timeout, int flag);
int ptp_recv(int id, void *buffer, int *length, unsigned int timeout, int flag);
int sceNetAdhocPtpFlush(int id, unsigned int timeout, int flag);
int sceNetAdhocPtpClose(int id, int flag);

/* STREAM_BYTES is 32 chunks of 8192. WAIT_US is 2 seconds per call, so 250 tries can last more
   than 8 minutes. DATAGRAMS leaves out the broadcast, which is why the datagram loops run to i <=
   DATAGRAMS, eleven in all. */
enum {
    STREAM_BYTES = 262144,
    CHUNK = 8192,
    DATAGRAMS = 10,
    WAIT_US = 2000000,
    PDP_PORT = 1,
    PTP_PORT = 2,
    IDLE_PORT = 9,
    TRIES = 250,
};

static const unsigned char broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
static unsigned char own[6];
static unsigned char peer[6];
static char peer_name[128];
/* Set by the handler and polled by main; volatile makes main read it afresh on each pass of its
   loop. */
static volatile int connected;
/* Used for sending, for receiving and for the closing byte, so just one transfer may be under way
   at a time. */
static unsigned char chunk[CHUNK];
/* Room for four entries of 152 bytes, the layout find_peer reads. */
static unsigned char peers[4 * 152];
/* Has to be created before the first wait_a_moment, which receives on it. */
static int idle_socket;

static void handler(int event, int error, void *argument)
{
    (void)error;
    (void)argument;
    /* Other events are ignored and the flag is not cleared again, so main learns that the
       connection came up once, not that it still stands. */
    if (event == 1)
        connected = 1;
}

/* Run headless, the virtual clock runs ahead of real time except while a network call
   waits, so the program waits for the network through one: a receive on a socket that
   nobody sends to, ended by its time-out. */
static void wait_a_moment(void)
{
    unsigned char datagram[16];
    unsigned short port = 0;
    int length = sizeof datagram;
    /* The result is dropped because running into the time-out is the aim. At 0.1 seconds a call,
       the 5000 tries of the callers come to about 500 seconds. */
    pdp_recv(idle_socket, 0, &port, datagram, &length, 100000, 0);
}

static void say(const char *text)
{
    put("adhoc: ");
    put(text);
    end_line();
}

static void put_mac(const unsigned char *mac)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 6; ++i) {
        /* Two hex digits, then a colon or, after the sixth byte, an early end of the string: 0x4F
           gives "4f:" in the middle and "4f" at the end. */
        char pair[4] = {hex[mac[i] >> 4], hex[mac[i] & 15], i < 5 ? ':' : 0, 0};
        put(pair);
    }
}

static void fail(const char *what, int result)
{
    put("adhoc: ");
    put(what);
    put(" failed ");
    put_hex((unsigned int)result);
    end_line();
}

/* FNV-1a over a byte range, continued from `hash`. */
static unsigned int fnv(unsigned int hash, const unsigned char *bytes, unsigned int count)
{
    /* Going on from the given hash makes the split into pieces irrelevant: two calls over 8192
       bytes give the same value as one over 16384. That lets a receiver hash pieces of other sizes
       than the sender's. */
    for (unsigned int i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

/* The stream's bytes: a sequence of its own for each sender, by its MAC's last byte. */
static void fill(unsigned char *bytes, unsigned int count, unsigned int *state)
{
    for (unsigned int i = 0; i < count; ++i) {
        *state = *state * 1103515245u + 12345u;
        /* The byte is taken from bits 16 to 23, since the low bits of such a generator repeat
           quickly. From a state of 1 the next is 1103527590, or 0x41C6 after the shift, so the
           first byte is 0xC6. The state goes back to the caller, so the next chunk continues the
           sequence. */
        bytes[i] = (unsigned char)(*state >> 16);
    }
}

static int send_stream(int id, unsigned int *checksum)
{
    unsigned int state = own[5];
    unsigned int hash = 2166136261u;
    /* Not reset between chunks: the whole stream and the flush after it share one allowance of 250
       repeated tries. */
    int tries = 0;
    for (unsigned int sent = 0; sent < STREAM_BYTES;) {
        const unsigned int count = STREAM_BYTES - sent < CHUNK ? STREAM_BYTES - sent : CHUNK;
        fill(chunk, count, &state);
        /* Hashed once when generated and before any of it is sent, so repeated or partial sends do
           not count bytes twice. */
        hash = fnv(hash, chunk, count);
        unsigned int done = 0;
        while (done < count) {
            /* length goes in as the bytes still to send and comes out as the bytes taken, so it is
               set afresh on each pass, also after a try that failed. If 3000 of 8192 are taken,
               the next pass offers 5192 from chunk + 3000. */
            int length = (int)(count - done);
            const int result = ptp_send(id, chunk + done, &length, WAIT_US, 0);
            if (result != 0) {
                if (result != (int)0x80410715 || ++tries > TRIES) {
                    fail("stream send", result);
                    return -1;
                }
                continue;
            }
            done += (unsigned int)length;
        }
        sent += count;
    }
    /* Repeated until the flush reports 0, so that the function does not return success with data
       still queued. */
    for (int result; (result = sceNetAdhocPtpFlush(id, WAIT_US, 0)) != 0;) {
        if (result != (int)0x80410715 || ++tries > TRIES) {
            fail("stream flush", result);
            return -1;
        }
    }
    *checksum = hash;
    return 0;
}

static int receive_stream(int id, unsigned int count, unsigned int *checksum)
{
    unsigned int hash = 2166136261u;
    int tries = 0;
    for (unsigned int got = 0; got < count;) {
        /* Never asks for more than is still missing, so a byte the peer sends after this transfer
           stays in the stream for the next call. With a count of 1 it asks for exactly one byte. */
        int length = (int)(count - got < CHUNK ? count - got : CHUNK);
        const int result = ptp_recv(id, chunk, &length, WAIT_US, 0);
        if (result != 0) {
            if (result != (int)0x80410715 || ++tries > TRIES) {
                fail("stream receive", result);
                return -1;
            }
            continue;
        }
        /* Just the bytes that arrived are hashed, in the order of the stream, which keeps the
           result independent of how they were split on the way. */
        hash = fnv(hash, chunk, (unsigned int)length);
        got += (unsigned int)length;
    }
    *checksum = hash;
    return 0;
}

/* Gives the id of a connected stream, or -1 after printing the reason. Both sides get the same
   kind of id, so main treats them alike from there on. */
static int open_stream(int listener_side)
{
    if (listener_side) {
        const int listener = ptp_listen(own, PTP_PORT, 65536, 200000, 10, 1, 0);
        if (listener <= 0) {
            fail("stream listen", listener);
            return -1;
        }
        for (int tries = 0; tries < TRIES; ++tries) {
            unsigned char from[6];
            unsigned short port = 0;
            const int id = ptp_accept(listener, from, &port, WAIT_US, 0);
            if (id > 0) {
                /* One connection is all that is wanted, so the listening socket goes as soon as it
                   has accepted; the stream has an id of its own. */
                sceNetAdhocPtpClose(listener, 0);
                return id;
            }
            if (id != (int)0x80410715) {
                fail("stream accept", id);
                return -1;
            }
        }
        /* Reached just when all tries have ended in the error that is tried again, so that code is
           the one reported. */
        fail("stream accept", (int)0x80410715);
        return -1;
    }
    /* The connecting side uses port 3 for itself and aims at port 2, where the other player
       listens. */
    const int id = ptp_open(own, PTP_PORT + 1, peer, PTP_PORT, 65536, 200000, 100, 0);
    if (id <= 0) {
        fail("stream open", id);
        return -1;
    }
    for (int tries = 0; tries < TRIES; ++tries) {
        /* Called again on the same id after a try that ran out; the socket is not reopened between
           tries. */
        const int result = sceNetAdhocPtpConnect(id, WAIT_US, 0);
        if (result == 0)
            return id;
        if (result != (int)0x80410715) {
            fail("stream connect", result);
            return -1;
        }
    }
    fail("stream connect", (int)0x80410715);
    return -1;
}

static int find_peer(void)
{
    for (int tries = 0; tries < 5000; ++tries) {
        /* Goes in as the room in the buffer and comes out as the bytes filled, so it has to be set
           again on each try. */
        int length = sizeof peers;
        const int result = sceNetAdhocctlGetPeerList(&length, peers);
        if (result == 0 && length >= 152) {
            /* The first entry of the list is taken as the other player: its name starts at byte 4
               and its MAC at byte 132. */
            for (int i = 0; i < 6; ++i)
                peer[i] = peers[132 + i];
            /* At most 127 characters are copied, and peer_name starts out as zeros, so its last
               byte still ends the string. */
            for (int i = 0; i < 127 && peers[4 + i]; ++i)
                peer_name[i] = (char)peers[4 + i];
            return 0;
        }
        wait_a_moment();
    }
    return -1;
}

/* Whether the MAC a comes before b in byte order. */
static int mac_below(const unsigned char *a, const unsigned char *b)
{
    /* The first differing byte decides. For two different MACs the two players get opposite
       answers, so one listens and the other connects. */
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return 0;
}

static void report(const char *what, int count, unsigned int checksum)
{
    put("adhoc: ");
    put(what);
    put(" ");
    put_number(count);
    put(" checksum ");
    put_hex(checksum);
    end_line();
}

/* Ten datagrams to the other player and one to everyone; the checksum covers them in order. */
static int send_datagrams(int id, unsigned int *checksum)
{
    unsigned int hash = 2166136261u;
    unsigned char datagram[64];
    for (int i = 0; i <= DATAGRAMS; ++i) {
        /* Lengths run from 16 for the first to 16 + 10 * 3 = 46 for the broadcast, which fits the
           64 bytes of the buffer here and in the receiver. */
        const unsigned int count = 16 + (unsigned int)i * 3;
        /* Each datagram has its own seed. A MAC ending in 7 uses 700 to 710 and one ending in 8
           uses 800 to 810, so two senders with different last bytes share none. */
        unsigned int state = own[5] * 100u + (unsigned int)i;
        fill(datagram, count, &state);
        hash = fnv(hash, datagram, count);
        const int result = pdp_send(id, i < DATAGRAMS ? peer : broadcast, PDP_PORT, datagram, count, 0, 0);
        if (result != 0) {
            fail("datagram send", result);
            return -1;
        }
    }
    *checksum = hash;
    return 0;
}

static int receive_datagrams(int id, unsigned int *checksum)
{
    unsigned int hash = 2166136261u;
    unsigned char datagram[64];
    int tries = 0;
    for (int got = 0; got <= DATAGRAMS;) {
        unsigned char from[6];
        unsigned short port = 0;
        int length = sizeof datagram;
        const int result = pdp_recv(id, from, &port, datagram, &length, WAIT_US, 0);
        if (result != 0) {
            if (result != (int)0x80410715 || ++tries > TRIES) {
                fail("datagram receive", result);
                return -1;
            }
            continue;
        }
        /* Hashed in order of arrival, so the checksum equals the sender's only if all eleven come
           through in the order they were sent. */
        hash = fnv(hash, datagram, (unsigned int)length);
        ++got;
    }
    *checksum = hash;
    return 0;
}

int main(int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    /* Each layer is started only if the one below succeeded, so result holds the first failure
       when it is printed. */
    int result = net_init(0x20000, 0x20, 0x1000, 0x20, 0x1000);
    if (result == 0)
        result = sceNetAdhocInit();
    if (result == 0)
        result = sceNetAdhocctlInit(0x2000, 0x20, 0);
    if (result != 0) {
        fail("init", result);
        return 1;
    }
    sceNetGetLocalEtherAddr(own);
    idle_socket = sceNetAdhocPdpCreate(own, IDLE_PORT, 1024, 0);
    if (idle_socket <= 0) {
        fail("idle socket", idle_socket);
        return 1;
    }
    put("adhoc: me ");
    put_mac(own);
    end_line();
    /* The handler goes in before the group is joined, or the connect event could pass unseen. The
       || stops at the first failure, which leaves the failing call's value in result. */
    if ((result = sceNetAdhocctlAddHandler(handler, 0)) <= 0 || (result = sceNetAdhocctlCreate("SKELDA01")) != 0) {
        fail("join", result);
        return 1;
    }
    for (int tries = 0; !connected && tries < 5000; ++tries)
        wait_a_moment();
    if (!connected) {
        say("no connect event");
        return 1;
    }
    say("event 1");
    if (find_peer() != 0) {
        say("no peer");
        return 1;
    }
    put("adhoc: peer ");
    put_mac(peer);
    put(" ");
    put(peer_name);
    end_line();

    /* Opened before the stream, so that once both have exchanged streams each knows that the
       other's datagram socket exists. */
    const int pdp = sceNetAdhocPdpCreate(own, PDP_PORT, 8192, 0);
    if (pdp <= 0) {
        fail("datagram socket", pdp);
        return 1;
    }
    const int listener_side = mac_below(own, peer);
    say(listener_side ? "role listen" : "role connect");
    const int stream = open_stream(listener_side);
    if (stream <= 0)
        return 1;
    say("stream established");
    unsigned int sent = 0, received = 0;
    /* The two sides run mirrored orders: the listener sends while the other receives, then they
       swap. If both received first, each would wait for the other until its tries ran out. */
    if (listener_side) {
        if (send_stream(stream, &sent) != 0 || receive_stream(stream, STREAM_BYTES, &received) != 0)
            return 1;
    } else {
        if (receive_stream(stream, STREAM_BYTES, &received) != 0 || send_stream(stream, &sent) != 0)
            return 1;
    }
    report("stream sent", STREAM_BYTES, sent);
    report("stream received", STREAM_BYTES, received);

    /* Both have their datagram sockets by now; a moment more lets their relay links settle. */
    for (int i = 0; i < 20; ++i)
        wait_a_moment();
    unsigned int datagrams_sent = 0, datagrams_received = 0;
    /* Both sides may send first here, because eleven datagrams come to 341 bytes in all, far below
       the 8192 bytes of buffer each socket was given. */
    if (send_datagrams(pdp, &datagrams_sent) != 0 || receive_datagrams(pdp, &datagrams_received) != 0)
        return 1;
    report("datagrams sent", DATAGRAMS + 1, datagrams_sent);
    report("datagrams received", DATAGRAMS + 1, datagrams_received);

    /* Done: each waits for the other's word, so nobody leaves before the other has all. */
    chunk[0] = 'D';
    unsigned int ignored = 0;
    int length = 1;
    /* The byte is sent and flushed before waiting for the other's; waiting first on both sides
       would leave each stuck on the other. */
    if ((result = ptp_send(stream, chunk, &length, WAIT_US, 0)) != 0 ||
        (result = sceNetAdhocPtpFlush(stream, WAIT_US, 0)) != 0) {
        fail("done send", result);
        return 1;
    }
    if (receive_stream(stream, 1, &ignored) != 0)
        return 1;
    /* Taken down in the reverse order of the set-up: sockets first, then the group, then the three
       layers from the top down. */
    sceNetAdhocPtpClose(stream, 0);
    sceNetAdhocPdpDelete(pdp, 0);
    sceNetAdhocPdpDelete(idle_socket, 0);
    sceNetAdhocctlDisconnect();
    sceNetAdhocctlTerm();
    sceNetAdhocTerm();
    sceNetTerm();
    say("done");
    return 0;
}
