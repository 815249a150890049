#pragma once
// Module hello: the greeting application and the board bring-up.

extern "C" {
int main();
// Chip configuration for the flash image, called by its start-up before
// the data are set up: it touches registers only, never RAM.
void inithw();
}

void delay();  // busy wait of 500 passes, no register access
