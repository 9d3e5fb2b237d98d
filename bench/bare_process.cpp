// Does nothing: the benchmark times it as the cost of any process linked as climora is.
int main() {
    return 0;
}
