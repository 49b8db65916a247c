// tradeloom-openai: the agent service beside the Tradeloom platform.
int main() { return 0; }
