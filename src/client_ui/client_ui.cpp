// The client role's windows live in this library; each view has a file of its own.
