// The list handles and trace blocks of this process that are still alive,
// by address. A table's teardown may run after either was destroyed: it
// looks here before it touches one, so an order the application chose
// never reads freed memory.
#pragma once

enum class msg__live_kind { list, trace };

// False when there was no memory to note it.
bool msg__live_add(msg__live_kind kind, const void *p);
void msg__live_del(msg__live_kind kind, const void *p);
bool msg__live(msg__live_kind kind, const void *p);
