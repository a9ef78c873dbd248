/* postbus: a text sent from one process to another over a bus in shared
 * memory. The program starts itself again as the sender. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "postbus.h"

int main(int argc, char **argv) {
    if (argc == 3) { /* the sender: a handle of its own on the receiver's key */
        mmq_list *bus = mmq_list_create(argv[2], MMQ_MIN_MAP_SIZE(4), 4);
        void *msg = bus ? msg_create_pack(bus, "note", 4, 1, 64, __FILE__, __LINE__) : NULL;
        int sent = msg && msg_save_str(msg, "hello from the sender", NULL) &&
                   msg_send_pack(bus, 8, 0, 7, 0, msg, NULL, NULL, NULL, __FILE__, __LINE__) == 0;
        mmq_list_destroy(bus);
        return sent ? 0 : 1;
    }
    char key[64];
    snprintf(key, sizeof key, "readme_bus_%ld", (long)getpid()); /* a key of this run's own */
    mmq_list *bus = mmq_list_create(key, MMQ_MIN_MAP_SIZE(4), 4);
    mmq_queue *inbox = bus ? mmq_open(bus, 7) : NULL; /* queue 7 is the receiver's */
    pid_t sender = inbox ? fork() : -1;
    if (sender == 0) {
        execl("/proc/self/exe", argv[0], "send", key, (char *)NULL);
        _exit(127);
    }
    uint32_t size = 0;
    msg_header *m = sender > 0 ? mmq_pick(bus, inbox, 5000, &size, NULL, NULL) : NULL; /* 5 s at most */
    int status = 1;
    if (sender > 0) waitpid(sender, &status, 0);
    if (m) printf("%s on %s: \"%s\"\n", m->type, key, (const char *)m + (m->form & MSG_FORM_SIZE_MASK));
    int ok = m && status == 0 && mmq_free(bus, m) == 0;
    mmq_list_destroy(bus); /* the last handle takes the key's names with it */
    return ok ? 0 : 1;
}
