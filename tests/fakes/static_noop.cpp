// Starts and ends, linked as kiv is: what any process of this build costs
// before it does anything, the floor kiv's hooks are measured against.
int main() { return 0; }
