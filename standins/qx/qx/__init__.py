"""Stand-in for the SDK package `qx`: only what the native modules import."""
