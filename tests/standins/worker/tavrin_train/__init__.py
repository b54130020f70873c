"""Stand-in for the maker's worker package, for the node's tests."""
