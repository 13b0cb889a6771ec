/*
 * Program entry point that passes argc and argv to RunSenderApp and returns its result as the exit
 * status.
 */
#include "app/sender_app.h"

int main(int argc, char** argv) { return kv::RunSenderApp(argc, argv); }
