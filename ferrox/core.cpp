// Anchor of the ferrox_core library.
