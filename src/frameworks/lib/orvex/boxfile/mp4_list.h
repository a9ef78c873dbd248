// The rings of the library: parameter sets, tracks and box children.
#pragma once

#include <cstdint>

// Visits at most count nodes from head along next; stops early at a null
// link or when the ring comes back to head.
template <typename Node, typename Fn>
void mp4__for_each(Node *head, uint32_t count, Fn &&fn) {
    Node *n = head;
    for (uint32_t i = 0; n && i < count; ++i) {
        fn(n);
        n = n->next;
        if (n == head) break;
    }
}

// Links n in at the end of the ring at head (just before head).
template <typename Node, typename Count>
void mp4__ring_append(Node *&head, Count &count, Node *n) {
    if (!head) {
        n->prev = n->next = n;
        head = n;
    } else {
        n->prev = head->prev;
        n->next = head;
        head->prev->next = n;
        head->prev = n;
    }
    ++count;
}

// Number of nodes mp4__for_each would visit.
template <typename Node>
uint32_t mp4__count(Node *head, uint32_t count) {
    uint32_t n = 0;
    mp4__for_each(head, count, [&n](Node *) { ++n; });
    return n;
}
